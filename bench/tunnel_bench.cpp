// Resident memory of the real program: idle with no tunnel, and per open idle tunnel through the
// whole path (the stand-in's ingress, a stream, the relay, the local proxy's CONNECT tunnel, an
// application on loopback); then, with those tunnels open, the echo round trip of one more
// tunnel while zero, one and four clients fetch /stats in a loop. Prints figures and asserts
// none of them; ends with 1 when a tunnel could not be opened or did not carry its bytes, so
// that a small run is a smoke test.
//
//   tunnel_bench [tunnels] [seconds]   default 10000 tunnels (fewer when the descriptor limit
//                                      cannot hold them), 5 s of echoes per /stats load
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/sink.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bridge::testing::CpuSeconds;
using bridge::testing::LastWord;
using bridge::testing::SinkCommand;
using Clock = std::chrono::steady_clock;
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

// A client that fetches /stats over one kept-alive connection, again and again until told to
// stop, on a thread of its own; it connects again when the server lets it go.
class StatsFetcher {
 public:
  explicit StatsFetcher(int port) : thread_([this, port] { Run(port); }) {}
  ~StatsFetcher() {
    stop_ = true;
    thread_.join();
  }
  long fetches() const { return fetches_; }
  std::size_t last_size() const { return last_size_; }

 private:
  void Run(int port) {
    asio::io_context io;
    const std::string request = "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n";
    while (!stop_) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      std::string buffer;
      while (!ec && !stop_) {
        asio::write(s, asio::buffer(request), ec);
        if (ec) break;
        const std::size_t head = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
        if (ec) break;
        const std::size_t at = buffer.find("Content-Length: ");
        const std::size_t length = at < head ? std::stoul(buffer.substr(at + 16)) : 0;
        if (buffer.size() < head + length)
          asio::read(s, asio::dynamic_buffer(buffer),
                     asio::transfer_exactly(head + length - buffer.size()), ec);
        if (ec) break;
        buffer.erase(0, head + length);
        last_size_ = length;
        ++fetches_;
      }
      if (ec && !stop_) std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> fetches_{0};
  std::atomic<std::size_t> last_size_{0};
  std::thread thread_;
};

struct Echoes {
  std::size_t samples = 0;
  double median_ms = NAN, p99_ms = NAN;
  bool failed = false;  // the tunnel broke or echoed other bytes
};

// 64-byte round trips over an echoing tunnel for `seconds` (at most 20,000 of them).
Echoes EchoFor(tcp::socket& s, double seconds) {
  std::vector<double> times;
  char out[64], in[64];
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; Clock::now() < end && times.size() < 20000; ++i) {
    std::fill(std::begin(out), std::end(out), static_cast<char>('a' + i % 26));
    const auto start = Clock::now();
    boost::system::error_code ec;
    asio::write(s, asio::buffer(out), ec);
    if (!ec) asio::read(s, asio::buffer(in), ec);
    if (ec || std::memcmp(in, out, sizeof in) != 0) {
      Echoes broken;
      broken.failed = true;
      return broken;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Echoes e;
  e.samples = times.size();
  if (times.empty()) return e;
  std::sort(times.begin(), times.end());
  const auto n = times.size();
  e.median_ms = times[n / 2];
  e.p99_ms = times[std::min(n - 1, static_cast<std::size_t>(std::ceil(0.99 * n)) - 1)];
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  int wanted = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double echo_seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  // Root with CAP_SYS_RESOURCE may raise the hard limit. A tunnel costs each process one
  // descriptor (this bench's socket, the stand-in's ingress connection, the program's socket to
  // the application: its relay reaches the local proxy through an in-process pipe).
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < static_cast<rlim_t>(3 * wanted + 1000)) {
    rlimit raised{static_cast<rlim_t>(3 * wanted + 1000), static_cast<rlim_t>(3 * wanted + 1000)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const int tunnels = std::min<int>(wanted, static_cast<int>(limit.rlim_max) - 1000);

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
  bridge::testing::BackgroundProcess sink(kStandin, {"sink"});
  const std::string sink_address = LastWord(sink.ReadLine());
  // A diagnostics port of its own, which the system picks; the log, which would name it, is
  // kept quiet, so the port is the one it listens on with every address.
  bridge::testing::BackgroundProcess client(
      kBridge, {"-t", "demo-token", "-b", bridge_address, "--tls=false", "--log-level", "ERROR"},
      {{"BRIDGE_DIAGNOSTICS_PORT", "0"}});
  std::this_thread::sleep_for(2s);
  const int diagnostics = bridge::testing::WildcardListenerPort(client.pid());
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
  const auto descriptors = std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(client.pid()) + "/fd"),
      std::filesystem::directory_iterator());

  // One of them still carries a request to the application.
  std::string answer;
  if (!open.empty()) {
    asio::write(open.back(), asio::buffer(std::string("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n")));
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(open.back(), buf, "plain body", ec);
    answer = ec ? "failed: " + ec.message() : "plain body";
  }

  // One more tunnel echoes while /stats (a line per open stream) is fetched in a loop.
  struct Load {
    int clients;
    Echoes echoes;
    double fetches_per_s = 0, cpu_percent = NAN;
    std::size_t report_bytes = 0;
  };
  std::vector<Load> loads;
  std::string echo_failure;
  {
    tcp::socket echo(io);
    boost::system::error_code ec;
    echo.connect(Endpoint(ingress), ec);
    if (!ec) echo.set_option(tcp::no_delay(true), ec);
    const std::string request =
        "CONNECT " + sink_address + " HTTP/1.1\r\nHost: " + sink_address + "\r\n\r\n";
    if (!ec) asio::write(echo, asio::buffer(request), ec);
    std::string head;
    if (!ec) asio::read_until(echo, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (!ec && head.find(" 200 ") == std::string::npos)
      echo_failure = head.substr(0, head.find('\r'));
    if (!ec && echo_failure.empty()) asio::write(echo, asio::buffer(SinkCommand('E', 0)), ec);
    if (ec) echo_failure = ec.message();
    if (echo_failure.empty()) EchoFor(echo, 0.5);  // warm-up
    for (int clients : {0, 1, 4}) {
      if (!echo_failure.empty()) break;
      std::vector<std::unique_ptr<StatsFetcher>> fetchers;
      for (int i = 0; i < clients; ++i)
        fetchers.push_back(std::make_unique<StatsFetcher>(diagnostics));
      std::this_thread::sleep_for(500ms);
      long fetched = 0;
      for (const auto& f : fetchers)
        fetched -= f->fetches();
      const double cpu = CpuSeconds(client.pid());
      const auto start = Clock::now();
      Load load{clients, EchoFor(echo, echo_seconds)};
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      load.cpu_percent = (CpuSeconds(client.pid()) - cpu) / elapsed * 100;
      for (const auto& f : fetchers) {
        fetched += f->fetches();
        load.report_bytes = std::max(load.report_bytes, f->last_size());
      }
      load.fetches_per_s = static_cast<double>(fetched) / elapsed;
      loads.push_back(load);
    }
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
  std::printf("descriptors the program holds with them: %ld\n", static_cast<long>(descriptors));
  std::printf("echo 64 B round trip of one more tunnel beside them, %.0f s per row:\n",
              echo_seconds);
  if (!echo_failure.empty()) std::printf("  the echo tunnel failed: %s\n", echo_failure.c_str());
  for (const Load& l : loads) {
    std::printf(
        "  %d client(s) fetching /stats in a loop: median %.3f ms, p99 %.3f ms (%zu round trips); "
        "%.1f reports/s of %zu bytes in all; program CPU %.0f%%\n",
        l.clients, l.echoes.median_ms, l.echoes.p99_ms, l.echoes.samples, l.fetches_per_s,
        l.report_bytes, l.cpu_percent);
  }
  done = true;
  drain.join();
  bool failed = failures > 0 || answer != "plain body" || !echo_failure.empty() || diagnostics == 0;
  for (const Load& l : loads)
    failed = failed || l.echoes.failed || (l.clients > 0 && l.fetches_per_s == 0);
  return failed ? 1 : 0;
}
