// Throughput and CPU cost of our accepting session against the Go opening role, with a Go
// accepting session against the same opener as the baseline; and the heap cost of idle
// accepted streams. Prints figures and asserts none of them; ends with 1 when a transfer did
// not carry every byte or a stream was not accepted, so that a small run is a smoke test.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "log/detached.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/stream.hpp"
#include "support/process.hpp"
#include "util/net/socket_conn.hpp"

namespace {

namespace asio = boost::asio;
using namespace bridge;
using namespace std::chrono_literals;

// The path comes from a macro set at build time; both the openers and the Go accepting side are
// started from this one program.
const std::string kStandin = STANDIN_BINARY;

// User plus system time of the whole process, all threads together. RUSAGE_SELF leaves out child
// processes, so the opener started by RunBench does not count towards our figure.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Serves benchmark streams: 'U' n sinks n bytes then answers one byte; 'D' n sends n bytes.
asio::awaitable<void> ServeBenchStream(std::shared_ptr<multiplexer::Stream> s) {
  unsigned char cmd[9];
  util::IoResult r = co_await util::ReadFull(*s, asio::buffer(cmd));
  if (r.ec) co_return;
  std::uint64_t n = 0;
  // The length is big-endian: after the command byte, eight bytes ending in 01 00 give n = 1 << 8
  // | 0 = 256.
  for (int i = 1; i < 9; ++i)
    n = n << 8 | cmd[i];
  std::vector<char> buf(32 * 1024, 0x5a);
  if (cmd[0] == 'U') {
    while (n > 0) {
      // Capping the read at what is still owed keeps the unsigned n from wrapping below zero and
      // leaves any later bytes unread.
      r = co_await s->Read(asio::buffer(buf.data(), std::min<std::uint64_t>(n, buf.size())));
      n -= r.n;
      if (r.ec) co_return;
    }
    // The explicit size of 1 leaves out the literal's terminating NUL, so the opener gets exactly
    // one byte.
    co_await s->Write(asio::buffer("\x01", 1));
  } else {
    while (n > 0) {
      std::size_t chunk = std::min<std::uint64_t>(n, buf.size());
      // The count then drops by the whole chunk, so this loop relies on Write either taking all of
      // it or reporting an error.
      if ((co_await s->Write(asio::buffer(buf.data(), chunk))).ec) co_return;
      n -= chunk;
    }
  }
  s->Close();
}

// An accepting endpoint on loopback with one thread of its own. That thread alone runs io_, so
// sessions_ and held_ need no lock as long as other threads reach them through asio::post.
class OurAcceptingSide {
 public:
  explicit OurAcceptingSide(bool hold_only)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), hold_only_(hold_only) {
    // The coroutine is only queued here; nothing runs until the thread below calls io_.run(), by
    // which time every member is built.
    asio::co_spawn(io_, AcceptConnections(), log::Detached{"bench acceptor"});
    runner_ = std::thread([this] { io_.run(); });
  }
  ~OurAcceptingSide() {
    // Closing is posted because the loop thread may be adding to these vectors. Closed sessions
    // and a closed acceptor end the accept loops, which would otherwise keep run() from returning.
    asio::post(io_, [this] {
      for (auto& s : sessions_)
        s->Close();
      held_.clear();
      acceptor_.close();
    });
    // Without the guard, run() returns once its work is done; the join must come before the
    // members that the coroutines use are destroyed.
    guard_.reset();
    runner_.join();
  }
  std::string address() const {
    // The acceptor binds to port 0, so the system picks the port and it has to be read back.
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Raised on the loop thread and polled from main, hence atomic.
  std::atomic<int> accepted{0};
  // Drops the held streams on the loop thread and blocks until that is done. The wait is also
  // needed because the posted handler refers to the local `done`. Calling this from the loop
  // thread would never return.
  void Release() {
    std::atomic<bool> done{false};
    asio::post(io_, [this, &done] {
      held_.clear();
      done = true;
    });
    while (!done)
      std::this_thread::sleep_for(1ms);
  }

 private:
  asio::awaitable<void> AcceptConnections() {
    for (;;) {
      asio::ip::tcp::socket socket(asio::make_strand(io_));
      // as_tuple hands back the error as a value, so closing the acceptor ends this loop quietly
      // instead of throwing.
      auto [ec] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto session = multiplexer::Session::Accepting(util::MakeTcpConn(std::move(socket)));
      // Kept so that the destructor can close each session.
      sessions_.push_back(session);
      asio::co_spawn(session->get_executor(), AcceptStreams(session),
                     log::Detached{"bench streams"});
    }
  }
  asio::awaitable<void> AcceptStreams(std::shared_ptr<multiplexer::Session> session) {
    for (;;) {
      auto a = co_await session->Accept();
      if (!a.stream) co_return;
      ++accepted;
      if (hold_only_) {
        // Holding the pointer without reading leaves the stream open and its received byte unread,
        // which is the state the idle measurement wants.
        held_.push_back(a.stream);
      } else {
        asio::co_spawn(session->get_executor(), ServeBenchStream(a.stream),
                       log::Detached{"bench stream"});
      }
    }
  }

  // Declared first, so destroyed last: the guard, acceptor, sessions and streams below go before
  // the context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  bool hold_only_;
  std::vector<std::shared_ptr<multiplexer::Session>> sessions_;
  std::vector<std::shared_ptr<multiplexer::Stream>> held_;
  std::thread runner_;
};

// The defaults describe a failed run: RunBench returns them unchanged when the opener gives no
// result.
struct Run {
  double mib_per_s = 0;
  double gib = 0;
  bool ok = false;
};

Run RunBench(const std::string& address, const std::string& mode, int streams, std::int64_t bytes) {
  testing::BackgroundProcess bench(
      kStandin, {"bench", "-connect", address, "-mode", mode, "-streams", std::to_string(streams),
                 "-bytes", std::to_string(bytes)});
  // A minute, plus a second for every 10 MiB: far slower than any run, short of a hang.
  const auto limit = 60s + std::chrono::seconds(bytes * streams / (10 << 20));
  // With 64 streams of 16 MiB the limit is 60 + 1073741824 / 10485760 = 60 + 102 = 162 seconds.
  auto line = bench.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  const int status = bench.Wait(10s);
  if (!line || status != 0) {
    std::fprintf(stderr, "bench %s gave no result (status %d)\n", mode.c_str(), status);
    return {};
  }
  auto result = boost::json::parse(*line).as_object();
  // The volume is what the opener reports, not what was asked for, so CPU per GiB is divided by
  // that figure.
  return {result.at("mib_per_s").to_number<double>(),
          result.at("bytes").to_number<double>() / (1024.0 * 1024 * 1024), true};
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes are in bytes: 512 MiB for a single stream, and 16 MiB for each of 64 streams, 1 GiB
  // together.
  const std::int64_t single = argc > 1 ? std::stoll(argv[1]) : 512LL << 20;
  const std::int64_t per_stream = argc > 2 ? std::stoll(argv[2]) : 16LL << 20;
  // Optional: run only the case with this number (1-4), ours only; for profiling.
  const int only = argc > 3 ? std::stoi(argv[3]) : 0;
  struct Case {
    const char* label;
    const char* mode;
    int streams;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"1 stream, opener to accepting side", "up", 1, single},
      {"1 stream, accepting side to opener", "down", 1, single},
      {"64 streams, opener to accepting side", "up", 64, per_stream},
      {"64 streams, accepting side to opener", "down", 64, per_stream},
  };
  std::printf("%-40s %14s %14s %14s %14s\n", "case", "ours MiB/s", "Go MiB/s", "ours CPU s/GiB",
              "Go CPU s/GiB");
  bool failed = false;
  for (int index = 1; index <= 4; ++index) {
    const Case& c = cases[index - 1];
    if (only != 0 && only != index) continue;
    Run ours, go;
    double ours_cpu = 0, go_cpu = 0;
    {
      OurAcceptingSide side(false);
      // Read after the side is set up, and again before its scope ends, so that neither setup nor
      // teardown counts.
      double before = ProcessCpuSeconds();
      ours = RunBench(side.address(), c.mode, c.streams, c.bytes);
      ours_cpu = ProcessCpuSeconds() - before;
    }
    // When one case is picked, `go` keeps its zeros: the row shows 0 for Go, and its `ok` is not
    // consulted.
    if (only == 0) {
      testing::BackgroundProcess accepter(kStandin, {"accepter"});
      auto line = accepter.ReadLine();
      // The address follows the first ten characters of the accepter's line.
      std::string address = line ? line->substr(10) : "";
      // The Go side runs in a process of its own, so its CPU is read by PID; the opener is left
      // out here too.
      double before = testing::CpuSeconds(accepter.pid());
      go = RunBench(address, c.mode, c.streams, c.bytes);
      go_cpu = testing::CpuSeconds(accepter.pid()) - before;
      failed |= !go.ok;
    }
    failed |= !ours.ok;
    // A failed run has gib = 0, and the checks print 0 rather than divide by it.
    std::printf("%-40s %14.1f %14.1f %14.3f %14.3f\n", c.label, ours.mib_per_s, go.mib_per_s,
                ours.gib > 0 ? ours_cpu / ours.gib : 0, go.gib > 0 ? go_cpu / go.gib : 0);
    std::fflush(stdout);
  }

  // Idle streams: heap held by 10,000 accepted streams that each received one byte.
  if (only == 0) {
    OurAcceptingSide side(true);
    malloc_trim(0);
    std::this_thread::sleep_for(100ms);
    // uordblks counts allocated bytes in use, not memory held from the system. The session is
    // accepted after this reading, so its own cost is spread over the streams as well.
    const auto before = mallinfo2().uordblks;
    testing::BackgroundProcess opener(
        kStandin, {"opener", "-connect", side.address(), "-scenario", "hold", "-streams", "10000"});
    // Waits at most 3000 x 10 ms, about 30 seconds plus overhead, so a stalled opener cannot hang
    // the bench.
    for (int i = 0; i < 3000 && side.accepted.load() < 10000; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    const auto after = mallinfo2().uordblks;
    // Both readings are unsigned; converting before subtracting keeps a shrinking heap from
    // wrapping to a huge figure.
    double per_stream_bytes =
        (static_cast<double>(after) - static_cast<double>(before)) / side.accepted.load();
    std::printf(
        "idle streams: %d accepted, %.0f bytes of heap each (receive buffers of 1 byte included)\n",
        side.accepted.load(), per_stream_bytes);
    failed |= side.accepted.load() < 10000;
    side.Release();
  }
  return failed ? 1 : 0;
}
