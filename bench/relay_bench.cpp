// The whole relay of the real program against a reference relay in plain Go (standin gorelay),
// with raw loopback TCP as the ceiling. Every byte takes the path a browser's would: a load
// generator here opens CONNECT tunnels at the stand-in's ingress, the stand-in carries each over
// a stream of the bridge session, the relay under test hands it to its own local proxy, and the
// proxy reaches a raw TCP sink/echo app (standin sink). CPU figures are the relay process's own
// (utime + stime of /proc/PID/stat); the stand-in, the app and this load generator are not
// counted. Every byte carried is checked against what was sent, so no path can win by losing
// data; a mismatch, or a tunnel that our relay could not open or carry, ends the bench with
// status 1 (so that a small scale is a smoke test). Prints figures otherwise.
//
//   relay_bench [scale]   default 1: 512 MiB per single-tunnel transfer, 100 x 16 MiB at once,
//                         2000 echo round trips, 2000 idle tunnels, 10,000 tunnels echoing once
//                         a second for 10 s; the scale multiplies them all (the echoes last at
//                         least 2 s, the counts are at least 100)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/sink.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bridge::testing::BackgroundProcess;
using bridge::testing::CpuSeconds;
using bridge::testing::LastWord;
using bridge::testing::SinkCommand;
using namespace std::chrono_literals;

const std::string kStandin = STANDIN_BINARY;
const std::string kBridge = BRIDGE_CLIENT_BINARY;
constexpr double kMiB = 1024.0 * 1024;
constexpr double kGiB = kMiB * 1024;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long RssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

tcp::endpoint Endpoint(const std::string& address) {
  auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// The stand-in service. Its output is drained on a thread of its own (it writes a line per
// stream and would stop on a full pipe), which also notes when a bridge has authenticated.
class Service {
 public:
  explicit Service(const std::string& tls_dir) {
    std::vector<std::string> args = {"serve"};
    if (!tls_dir.empty()) args.insert(args.end(), {"-tls-dir", tls_dir});
    process_ = std::make_unique<BackgroundProcess>(kStandin, args);
    bridge_ = LastWord(process_->ReadLine(20s));
    ingress_ = LastWord(process_->ReadLine());
    drain_ = std::thread([this] {
      while (!done_) {
        auto line = process_->ReadLine(100ms);
        if (line && line->rfind("event bridge ", 0) == 0 &&
            line->find(" connected ") != std::string::npos) {
          std::lock_guard lock(mu_);
          connected_at_.push_back(Clock::now());
          cv_.notify_all();
        }
      }
    });
  }
  ~Service() {
    done_ = true;
    drain_.join();
  }
  const std::string& bridge() const { return bridge_; }
  const std::string& ingress() const { return ingress_; }
  // When the first bridge authenticated, waiting for it up to `timeout`.
  std::optional<Clock::time_point> FirstConnected(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !connected_at_.empty(); })) return {};
    return connected_at_.front();
  }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::string bridge_, ingress_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> connected_at_;
  std::thread drain_;
};

enum class Kind { kOurs, kGo, kRaw };

// Starts a relay with its output in `log`; exec keeps the shell's PID for the program.
std::unique_ptr<BackgroundProcess> StartRelay(Kind kind, const std::string& bridge, bool tls,
                                              const std::string& tls_dir, const std::string& log) {
  std::vector<std::string> args = {"-c", "exec \"$@\" >'" + log + "' 2>&1", "sh"};
  std::map<std::string, std::string> env;
  if (tls) env["SSL_CERT_FILE"] = tls_dir + "/ca.pem";
  if (kind == Kind::kOurs) {
    args.insert(args.end(), {kBridge, "-t", "demo-token", "-b", bridge});
    if (!tls) args.push_back("--tls=false");
    env["BRIDGE_DIAGNOSTICS_PORT"] = "0";  // a port of its own, which the system picks
    env["NO_COLOR"] = "1";
  } else {
    args.insert(args.end(), {kStandin, "gorelay", "-t", "demo-token", "-b", bridge});
    if (!tls) args.push_back("-tls=false");
  }
  return std::make_unique<BackgroundProcess>("/bin/sh", args, env);
}

// ---- The load generator: one thread, Asio coroutines ----

struct Target {
  tcp::endpoint connect;  // the ingress, or the app itself for raw TCP
  std::string app;        // CONNECT target; empty for raw TCP
};

asio::awaitable<tcp::socket> OpenTunnel(const Target& target) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(target.connect, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (!target.app.empty()) {
    std::string request = "CONNECT " + target.app + " HTTP/1.1\r\nHost: " + target.app + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    // The sink never speaks first, so nothing follows the head.
    std::string head;
    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    if (head.find(" 200 ") == std::string::npos)
      throw std::runtime_error("CONNECT refused: " + head.substr(0, head.find('\r')));
  }
  co_return s;
}

// The bytes every transfer carries: what the sink sends and checks (see standin sink). It repeats
// every kPeriod bytes, a prime, so that a lost, repeated or reordered piece shows.
constexpr std::uint64_t kPeriod = 65521;
constexpr std::size_t kPiece = 64 * 1024;

const std::vector<char>& Pattern() {
  static const std::vector<char> pattern = [] {
    std::vector<char> p(kPeriod + kPiece);
    std::uint32_t x = 1;
    for (std::uint64_t i = 0; i < kPeriod; ++i) {
      x = x * 1103515245U + 12345U;
      p[i] = static_cast<char>(x >> 16);
    }
    // The tail repeats the start, byte by byte: it is longer than the period.
    for (std::size_t i = kPeriod; i < p.size(); ++i)
      p[i] = p[i - kPeriod];
    return p;
  }();
  return pattern;
}

const char* PatternAt(std::uint64_t offset) {
  return Pattern().data() + offset % kPeriod;
}

// Service to app: n bytes of the pattern to the sink, which checks them and answers.
asio::awaitable<void> Upload(tcp::socket& s, std::uint64_t n) {
  co_await asio::async_write(s, asio::buffer(SinkCommand('U', n)), asio::use_awaitable);
  for (std::uint64_t at = 0; at < n;) {
    std::size_t k = std::min<std::uint64_t>(n - at, kPiece);
    co_await asio::async_write(s, asio::buffer(PatternAt(at), k), asio::use_awaitable);
    at += k;
  }
  char verdict = 0;
  co_await asio::async_read(s, asio::buffer(&verdict, 1), asio::use_awaitable);
  if (verdict != 1) throw std::runtime_error("the app received other bytes than were sent");
}

// App to service: n bytes of the pattern from the app, each checked.
asio::awaitable<void> Download(tcp::socket& s, std::uint64_t n) {
  std::vector<char> buf(kPiece);
  co_await asio::async_write(s, asio::buffer(SinkCommand('D', n)), asio::use_awaitable);
  for (std::uint64_t at = 0; at < n;) {
    std::size_t k = std::min<std::uint64_t>(n - at, buf.size());
    std::size_t got = co_await s.async_read_some(asio::buffer(buf.data(), k), asio::use_awaitable);
    if (std::memcmp(buf.data(), PatternAt(at), got) != 0)
      throw std::runtime_error("the bench received other bytes than the app sent, at byte " +
                               std::to_string(at) + " of " + std::to_string(n));
    at += got;
  }
}

// Runs one task to its end on `io`; rethrows what it threw.
void Run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

struct Transfer {
  double mib_per_s = 0;
  double cpu_per_gib = NAN;
};

// `streams` tunnels opened first, then all move `bytes` each at once, in direction `up`
// (service to app) or down. CPU is the relay's, when there is one (pid > 0).
Transfer Move(asio::io_context& io, const Target& target, int pid, bool up, int streams,
              std::uint64_t bytes) {
  std::vector<tcp::socket> tunnels;
  Run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < streams; ++i)
      tunnels.push_back(co_await OpenTunnel(target));
  }());
  const double cpu_before = pid > 0 ? CpuSeconds(pid) : 0;
  const auto start = Clock::now();
  std::exception_ptr error;
  for (auto& s : tunnels) {
    auto task = [&](tcp::socket& s) -> asio::awaitable<void> {
      if (up) {
        co_await Upload(s, bytes);
      } else {
        co_await Download(s, bytes);
      }
    };
    asio::co_spawn(io, task(s), [&](std::exception_ptr e) {
      if (e) error = e;
    });
  }
  io.restart();
  io.run();
  const double elapsed = Seconds(Clock::now() - start);
  if (error) std::rethrow_exception(error);
  const double total = static_cast<double>(bytes) * streams;
  Transfer t;
  t.mib_per_s = total / kMiB / elapsed;
  if (pid > 0) t.cpu_per_gib = (CpuSeconds(pid) - cpu_before) / (total / kGiB);
  return t;
}

struct Latency {
  double median_us = NAN, p99_us = NAN;
};

Latency Echo(asio::io_context& io, const Target& target, int round_trips) {
  std::vector<double> times;
  Run(io, [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await OpenTunnel(target);
    co_await asio::async_write(s, asio::buffer(SinkCommand('E', 0)), asio::use_awaitable);
    char out[64], in[64];
    const int warm_up = std::max(20, round_trips / 20);
    for (int i = 0; i < warm_up + round_trips; ++i) {
      std::memcpy(out, PatternAt(static_cast<std::uint64_t>(i) * sizeof out), sizeof out);
      const auto start = Clock::now();
      co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      co_await asio::async_read(s, asio::buffer(in), asio::use_awaitable);
      if (std::memcmp(in, out, sizeof in) != 0) throw std::runtime_error("the echo differs");
      if (i >= warm_up) times.push_back(Seconds(Clock::now() - start) * 1e6);
    }
  }());
  std::sort(times.begin(), times.end());
  const auto n = times.size();
  return {times[n / 2], times[std::min(n - 1, static_cast<std::size_t>(std::ceil(0.99 * n)) - 1)]};
}

// `count` tunnels, opened 200 at a time; with `echo`, each is switched to echoing. `failed` hears
// of each one that could not be opened.
std::vector<tcp::socket> OpenTunnels(asio::io_context& io, const Target& target, int count,
                                     bool echo,
                                     const std::function<void(std::exception_ptr)>& failed) {
  std::vector<tcp::socket> open;
  for (int done = 0; done < count;) {
    const int batch = std::min(200, count - done);
    for (int i = 0; i < batch; ++i) {
      auto one = [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await OpenTunnel(target);
        if (echo)
          co_await asio::async_write(s, asio::buffer(SinkCommand('E', 0)), asio::use_awaitable);
        open.push_back(std::move(s));
      };
      asio::co_spawn(io, one(), [&](std::exception_ptr e) {
        if (e) failed(e);
      });
    }
    io.restart();
    io.run();
    done += batch;
  }
  return open;
}

struct Idle {
  int open = 0, failed = 0;
  double before_mib = 0, per_tunnel_kib = NAN;
};

// RSS of the relay before and with `tunnels` open idle tunnels, opened 200 at a time.
Idle IdleTunnels(asio::io_context& io, const Target& target, int pid, int tunnels) {
  Idle idle;
  std::this_thread::sleep_for(1s);
  const long before = RssKiB(pid);
  std::vector<tcp::socket> open =
      OpenTunnels(io, target, tunnels, false, [&](std::exception_ptr) { ++idle.failed; });
  std::this_thread::sleep_for(2s);
  idle.open = static_cast<int>(open.size());
  idle.before_mib = before / 1024.0;
  if (idle.open > 0) idle.per_tunnel_kib = static_cast<double>(RssKiB(pid) - before) / idle.open;
  return idle;
}

struct ManyEchoes {
  int tunnels = 0, failed = 0;
  std::string first_failure;
  Latency latency;
  double cpu_percent = NAN;
};

void Failed(ManyEchoes& result, std::exception_ptr e) {
  if (!e) return;
  if (result.failed++ > 0) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    result.first_failure = x.what();
  }
}

// `tunnels` tunnels, each echoing 64 bytes once a second (spread evenly over the second) for
// `seconds`: the round trips' median and p99, and the relay's CPU meanwhile.
ManyEchoes EchoMany(asio::io_context& io, const Target& target, int pid, int tunnels, int seconds) {
  ManyEchoes result;
  std::vector<tcp::socket> open =
      OpenTunnels(io, target, tunnels, true, [&](std::exception_ptr e) { Failed(result, e); });
  result.tunnels = static_cast<int>(open.size());
  std::vector<double> times;
  const auto start = Clock::now() + 200ms;
  const double cpu_before = CpuSeconds(pid);
  for (std::size_t i = 0; i < open.size(); ++i) {
    auto echoes = [&](tcp::socket& s, Clock::duration offset) -> asio::awaitable<void> {
      asio::steady_timer timer(s.get_executor());
      char out[64], in[64];
      std::fill(std::begin(out), std::end(out), 'm');
      for (int k = 0; k < seconds; ++k) {
        timer.expires_at(start + offset + std::chrono::seconds(k));
        co_await timer.async_wait(asio::use_awaitable);
        const auto sent = Clock::now();
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        co_await asio::async_read(s, asio::buffer(in), asio::use_awaitable);
        if (std::memcmp(in, out, sizeof in) != 0) throw std::runtime_error("the echo differs");
        times.push_back(Seconds(Clock::now() - sent) * 1e6);
      }
    };
    const auto offset = std::chrono::duration_cast<Clock::duration>(1s) * i / open.size();
    asio::co_spawn(io, echoes(open[i], offset), [&](std::exception_ptr e) { Failed(result, e); });
  }
  io.restart();
  io.run();
  const double elapsed = Seconds(Clock::now() - start);
  result.cpu_percent = (CpuSeconds(pid) - cpu_before) / elapsed * 100;
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    const auto n = times.size();
    result.latency = {times[n / 2],
                      times[std::min(n - 1, static_cast<std::size_t>(std::ceil(0.99 * n)) - 1)]};
  }
  return result;
}

struct Results {
  Transfer single[2][2];  // [tls][up]
  Transfer aggregate[2];  // [up]
  Latency echo;
  Idle idle;
  ManyEchoes many;
  double start_ms[2] = {NAN, NAN};  // [tls]
};

struct Sizes {
  std::uint64_t single, per_stream;
  int streams, round_trips, tunnels, echo_tunnels, echo_seconds;
};

void Say(const char* what) {
  std::fprintf(stderr, "relay_bench: %s\n", what);
  std::fflush(stderr);
}

// One relay through the whole path, plain and then with TLS to the service.
Results Measure(Kind kind, const Sizes& sizes, const std::string& app, const std::string& dir) {
  Results r;
  asio::io_context io;
  const char* name = kind == Kind::kOurs ? "ours" : "go";
  for (int tls = 0; tls < 2; ++tls) {
    const std::string tls_dir = dir + "/tls";
    Service service(tls ? tls_dir : "");
    // The certificate names localhost, not 127.0.0.1.
    std::string bridge = service.bridge();
    if (tls) bridge = "localhost:" + bridge.substr(bridge.rfind(':') + 1);
    const std::string log = dir + "/" + name + (tls ? "-tls" : "-plain") + ".log";
    const auto start = Clock::now();
    auto relay = StartRelay(kind, bridge, tls, tls_dir, log);
    auto connected = service.FirstConnected(30s);
    if (!connected) throw std::runtime_error(std::string(name) + " did not connect; see " + log);
    r.start_ms[tls] = Seconds(*connected - start) * 1e3;
    // The service opens the control stream just after its event line, and a relay takes the
    // first stream for it: no tunnel before then.
    std::this_thread::sleep_for(300ms);
    const int pid = relay->pid();
    const Target target{Endpoint(service.ingress()), app};

    // Idle tunnels first, while the heap holds nothing of the transfers.
    if (!tls) r.idle = IdleTunnels(io, target, pid, sizes.tunnels);
    Move(io, target, pid, true, 1, 16 << 20);  // warm-up: buffers, pools, the Go heap
    Move(io, target, pid, false, 1, 16 << 20);
    for (int up = 1; up >= 0; --up)
      r.single[tls][up] = Move(io, target, pid, up, 1, sizes.single);
    if (tls) continue;
    r.echo = Echo(io, target, sizes.round_trips);
    for (int up = 1; up >= 0; --up)
      r.aggregate[up] = Move(io, target, pid, up, sizes.streams, sizes.per_stream);
    r.many = EchoMany(io, target, pid, sizes.echo_tunnels, sizes.echo_seconds);
  }
  return r;
}

Results MeasureRaw(const Sizes& sizes, const std::string& app) {
  Results r;
  asio::io_context io;
  const Target target{Endpoint(app), ""};
  Move(io, target, 0, true, 1, 16 << 20);
  for (int up = 1; up >= 0; --up)
    r.single[0][up] = Move(io, target, 0, up, 1, sizes.single);
  r.echo = Echo(io, target, sizes.round_trips);
  for (int up = 1; up >= 0; --up)
    r.aggregate[up] = Move(io, target, 0, up, sizes.streams, sizes.per_stream);
  return r;
}

// One row: ours, Go, ours/Go, raw TCP; NaN prints as "-".
void Row(const char* label, double ours, double go, double raw, const char* format = "%.3f") {
  auto cell = [&](double v, const char* f) {
    char text[32] = "-";
    if (!std::isnan(v)) std::snprintf(text, sizeof text, f, v);
    std::printf(" %11s", text);
  };
  std::printf("%-52s", label);
  cell(ours, format);
  cell(go, format);
  cell(go != 0 && !std::isnan(go) ? ours / go : NAN, "%.2f");
  cell(raw, format);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (!(scale > 0)) {
    std::fprintf(stderr, "usage: relay_bench [scale]\n");
    return 2;
  }
  Sizes sizes{static_cast<std::uint64_t>(512 * kMiB * scale),
              static_cast<std::uint64_t>(16 * kMiB * scale),
              100,
              std::max(100, static_cast<int>(2000 * scale)),
              std::max(100, static_cast<int>(2000 * scale)),
              std::max(100, static_cast<int>(10000 * scale)),
              std::clamp(static_cast<int>(10 * scale), 2, 10)};
  // Three descriptors per tunnel in the relay; children inherit the raised limit (root may
  // raise the hard limit too).
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlimit wanted{65536, 65536};
  if (limit.rlim_max >= wanted.rlim_max || setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  const int by_descriptors = static_cast<int>((limit.rlim_cur - 500) / 3);
  sizes.tunnels = std::min(sizes.tunnels, by_descriptors);
  // Room for the sockets of earlier phases that a relay may still hold (Go's did, and failed
  // 875 of 4875 tunnels under a limit of 20,000).
  sizes.echo_tunnels = std::min(sizes.echo_tunnels, by_descriptors / 2);

  char dir_template[] = "/tmp/relay_bench.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  Results ours, go, raw;
  try {
    BackgroundProcess app(kStandin, {"sink"});
    const std::string app_address = LastWord(app.ReadLine());
    Say("raw loopback TCP");
    raw = MeasureRaw(sizes, app_address);
    Say("ours: idle tunnels, 1 tunnel, echo, many streams; then with TLS");
    ours = Measure(Kind::kOurs, sizes, app_address, dir);
    Say("Go reference relay: the same");
    go = Measure(Kind::kGo, sizes, app_address, dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s (logs kept in %s)\n", e.what(), dir.c_str());
    return 1;
  }
  std::filesystem::remove_all(dir);

  std::printf(
      "relay_bench: 1 tunnel x %.0f MiB per direction; %d streams x %.0f MiB at once; %d echo "
      "round trips; %d idle tunnels (tunnel_bench does 10,000 for ours alone)\n"
      "CPU: the relay process only (relay and its local proxy), per GiB carried\n\n",
      sizes.single / kMiB, sizes.streams, sizes.per_stream / kMiB, sizes.round_trips,
      sizes.tunnels);
  std::printf("%-52s %11s %11s %11s %11s\n", "", "ours", "Go", "ours/Go", "raw TCP");
  const char* dirs[2] = {"app -> service", "service -> app"};
  for (int tls = 0; tls < 2; ++tls)
    for (int up = 1; up >= 0; --up) {
      std::string label = std::string("CPU s/GiB, ") + dirs[up] + (tls ? ", TLS" : ", plain TCP");
      Row(label.c_str(), ours.single[tls][up].cpu_per_gib, go.single[tls][up].cpu_per_gib, NAN);
    }
  for (int up = 1; up >= 0; --up) {
    std::string label = std::string("TLS cost over plain, CPU s/GiB, ") + dirs[up];
    Row(label.c_str(), ours.single[1][up].cpu_per_gib - ours.single[0][up].cpu_per_gib,
        go.single[1][up].cpu_per_gib - go.single[0][up].cpu_per_gib, NAN);
  }
  for (int tls = 0; tls < 2; ++tls)
    for (int up = 1; up >= 0; --up) {
      std::string label =
          std::string("MiB/s, 1 tunnel, ") + dirs[up] + (tls ? ", TLS" : ", plain TCP");
      Row(label.c_str(), ours.single[tls][up].mib_per_s, go.single[tls][up].mib_per_s,
          tls ? NAN : raw.single[0][up].mib_per_s, "%.0f");
    }
  Row("echo 64 B round trip, median us", ours.echo.median_us, go.echo.median_us, raw.echo.median_us,
      "%.0f");
  Row("echo 64 B round trip, p99 us", ours.echo.p99_us, go.echo.p99_us, raw.echo.p99_us, "%.0f");
  // The rig's own round trip (raw TCP to the app) is the floor; the rest is the relay's.
  Row("latency the relay adds to a 64 B echo, median us", ours.echo.median_us - raw.echo.median_us,
      go.echo.median_us - raw.echo.median_us, NAN, "%.0f");
  for (int up = 1; up >= 0; --up) {
    std::string label = "MiB/s, " + std::to_string(sizes.streams) + " streams, " + dirs[up];
    Row(label.c_str(), ours.aggregate[up].mib_per_s, go.aggregate[up].mib_per_s,
        raw.aggregate[up].mib_per_s, "%.0f");
    label = "  CPU s/GiB, " + std::to_string(sizes.streams) + " streams, " + dirs[up];
    Row(label.c_str(), ours.aggregate[up].cpu_per_gib, go.aggregate[up].cpu_per_gib, NAN);
  }
  Row("RSS idle, connected, no tunnel, MiB", ours.idle.before_mib, go.idle.before_mib, NAN, "%.1f");
  Row("RSS per open idle tunnel, KiB", ours.idle.per_tunnel_kib, go.idle.per_tunnel_kib, NAN,
      "%.1f");
  Row("start to first authenticated session, ms, plain", ours.start_ms[0], go.start_ms[0], NAN,
      "%.0f");
  Row("start to first authenticated session, ms, TLS", ours.start_ms[1], go.start_ms[1], NAN,
      "%.0f");
  const std::string many = std::to_string(sizes.echo_tunnels) + " tunnels, 64 B each once a second";
  Row((many + ", median us").c_str(), ours.many.latency.median_us, go.many.latency.median_us, NAN,
      "%.0f");
  Row((many + ", p99 us").c_str(), ours.many.latency.p99_us, go.many.latency.p99_us, NAN, "%.0f");
  Row((many + ", relay CPU %").c_str(), ours.many.cpu_percent, go.many.cpu_percent, NAN, "%.1f");
  if (ours.many.failed + go.many.failed > 0)
    std::printf("echoing tunnels that failed: ours %d (%s), Go %d (%s)\n", ours.many.failed,
                ours.many.first_failure.c_str(), go.many.failed, go.many.first_failure.c_str());
  if (ours.idle.failed + go.idle.failed > 0)
    std::printf("idle tunnels that failed to open: ours %d, Go %d\n", ours.idle.failed,
                go.idle.failed);
  // Our relay fails nothing that it can carry; the reference relay's failures are its own.
  return ours.many.failed + ours.idle.failed > 0 ? 1 : 0;
}
