// Resident memory of the real program: idle with no tunnel, and per open idle tunnel through the
// whole path (the stand-in's ingress, a stream, the relay, the local proxy's CONNECT tunnel, an
// application on loopback). Prints figures and asserts none of them; ends with 1 when a tunnel
// could not be opened or the last one did not carry its request, so that a small run is a
// smoke test.
//
//   tunnel_bench [tunnels]      default 10000; fewer when the descriptor limit cannot hold them
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kStandin = STANDIN_BINARY;
const std::string kBridge = BRIDGE_CLIENT_BINARY;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// VmRSS and RssAnon of a process, in KiB.
std::pair<long, long> Rss(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, anon = 0;
  while (std::getline(status, line)) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    words >> key >> value;
    if (key == "VmRSS:") rss = value;
    if (key == "RssAnon:") anon = value;
  }
  return {rss, anon};
}

tcp::endpoint Endpoint(const std::string& address) {
  auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

std::string LastWord(const std::optional<std::string>& line) {
  return line ? line->substr(line->rfind(' ') + 1) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int wanted = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Every tunnel costs the program three descriptors; root may raise the hard limit.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < static_cast<rlim_t>(3 * wanted + 1000)) {
    rlimit raised{static_cast<rlim_t>(3 * wanted + 1000), static_cast<rlim_t>(3 * wanted + 1000)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const int tunnels = std::min<int>(wanted, static_cast<int>((limit.rlim_max - 500) / 3));

  bridge::testing::BackgroundProcess service(kStandin, {"serve"});
  const std::string bridge_address = LastWord(service.ReadLine());
  const std::string ingress = LastWord(service.ReadLine());
  // The service writes a line per stream: read them, or its output pipe fills and it stops.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done)
      service.ReadLine(200ms);
  });
  bridge::testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = LastWord(app.ReadLine());
  // A diagnostics port of its own, which the system picks.
  bridge::testing::BackgroundProcess client(
      kBridge, {"-t", "demo-token", "-b", bridge_address, "--tls=false", "--log-level", "ERROR"},
      {{"BRIDGE_DIAGNOSTICS_PORT", "0"}});
  std::this_thread::sleep_for(2s);
  auto [idle_rss, idle_anon] = Rss(client.pid());

  asio::io_context io;
  std::vector<tcp::socket> open;
  open.reserve(tunnels);
  int failures = 0;
  auto one = [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    auto [ec] = co_await s.async_connect(Endpoint(ingress), kUseTuple);
    std::string request =
        "CONNECT " + app_address + " HTTP/1.1\r\nHost: " + app_address + "\r\n\r\n";
    if (!ec)
      std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(request), kUseTuple);
    asio::streambuf answer;
    if (!ec)
      std::tie(ec, std::ignore) = co_await asio::async_read_until(s, answer, "\r\n\r\n", kUseTuple);
    std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    if (ec || head.find(" 200 ") == std::string::npos) {
      ++failures;
      co_return;
    }
    open.push_back(std::move(s));
  };
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < tunnels;) {
    int batch = std::min(200, tunnels - done);
    for (int i = 0; i < batch; ++i)
      asio::co_spawn(io, one(), asio::detached);
    io.restart();
    io.run();
    done += batch;
  }
  const double setup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(3s);
  auto [busy_rss, busy_anon] = Rss(client.pid());

  // One of them still carries a request to the application.
  std::string answer;
  if (!open.empty()) {
    asio::write(open.back(), asio::buffer(std::string("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n")));
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(open.back(), buf, "plain body", ec);
    answer = ec ? "failed: " + ec.message() : "plain body";
  }

  const double n = static_cast<double>(open.size());
  std::printf(
      "idle program, no tunnel: RSS %.2f MiB (private %.2f MiB, shared library pages %.2f MiB)\n",
      idle_rss / 1024.0, idle_anon / 1024.0, (idle_rss - idle_anon) / 1024.0);
  std::printf(
      "%zu open idle tunnels (%d failed, set up in %.1f s): RSS %.1f MiB, %.1f KiB per tunnel "
      "(private %.1f KiB)\n",
      open.size(), failures, setup, busy_rss / 1024.0, (busy_rss - idle_rss) / n,
      (busy_anon - idle_anon) / n);
  std::printf("a request through the last tunnel: %s\n", answer.c_str());
  done = true;
  drain.join();
  return failures == 0 && answer == "plain body" ? 0 : 1;
}
