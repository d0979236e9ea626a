// Registry throughput (AddConnection + RemoveConnection pairs per second from several threads,
// on one server and over four) and the cost of one /stats report with 10,000 sessions.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "state/clientstate.hpp"
#include "state/diag.hpp"
#include "support/async.hpp"

namespace {

using namespace bridge;
using Clock = std::chrono::steady_clock;

// Only the last byte varies, so ids are distinct for n from 0 to 255; Id(0) is the all-zero uuid
// and is the first server PairsPerSecond registers.
util::Uuid Id(std::uint8_t n) {
  util::Uuid id{};
  id[15] = n;
  return id;
}

// Each worker picks its server as i % servers, so servers must be at least 1. With four servers,
// one thread visits 0, 1, 2, 3, 0 and so on.
double PairsPerSecond(int servers, int threads, int pairs_per_thread) {
  boost::asio::io_context io;
  state::ClientState registry;
  std::vector<util::ConnPtr> keep;
  for (int s = 0; s < servers; ++s) {
    auto [a, b] = testing::ConnPair(io);
    // Holds the far end of each pair until the run is over; b itself goes out of scope at the end
    // of this iteration.
    keep.push_back(b);
    registry.AddServer(Id(static_cast<std::uint8_t>(s)), std::make_shared<messages::MultiplexConnection>(a, Context()));
  }
  util::Time now = util::Now();
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < pairs_per_thread; ++i) {
        util::Uuid server = Id(static_cast<std::uint8_t>(i % servers));
        // Gives each thread its own id range: with 200,000 pairs, thread 1 uses 200,000 to
        // 399,999, so threads never add or remove each other's connection.
        std::int64_t id = static_cast<std::int64_t>(t) * pairs_per_thread + i;
        registry.AddConnection(server, id, nullptr, now);
        registry.RemoveConnection(server, id);
      }
    });
  }
  // The clock is read after the slowest thread has ended, so the time includes starting and
  // joining the threads.
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return threads * pairs_per_thread / seconds;
}

}  // namespace

int main() {
  const int pairs = 200000;
  for (int threads : {1, 4}) {
    std::printf("%d thread(s), 1 server:   %10.0f pairs/s\n", threads, PairsPerSecond(1, threads, pairs));
    std::printf("%d thread(s), 4 servers:  %10.0f pairs/s\n", threads, PairsPerSecond(4, threads, pairs));
  }
  boost::asio::io_context io;
  state::ClientState registry;
  auto [a, b] = testing::ConnPair(io);
  registry.AddServer(Id(1), std::make_shared<messages::MultiplexConnection>(a, Context()));
  for (int i = 0; i < 10000; ++i) registry.AddConnection(Id(1), i, nullptr, util::Now());
  std::size_t bytes = 0;
  const int reports = 20;
  auto start = Clock::now();
  for (int r = 0; r < reports; ++r) {
    // The callback only adds up lengths, which keeps output cost out of the timing. The sum covers
    // all 20 reports and is divided by that number when printed.
    state::DumpConnectionState(registry, [&](std::string_view line) { bytes += line.size(); });
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reports;
  std::printf("/stats report with 10000 sessions: %.2f ms (%zu bytes)\n", ms, bytes / reports);
  return 0;
}
