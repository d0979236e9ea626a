// The real program against the stand-in service: its banner, exit statuses and /stats.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace bridge {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kBinary = BRIDGE_CLIENT_BINARY;
const std::string kStandin = STANDIN_BINARY;

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "--max-time", "10"});
  return testing::RunProcess("/usr/bin/curl", args);
}

struct Service {
  testing::BackgroundProcess process;
  std::string bridge, ingress;
  explicit Service(std::vector<std::string> extra = {})
      : process(kStandin, [&] {
          extra.insert(extra.begin(), "serve");
          return extra;
        }()) {
    auto word = [](const std::optional<std::string>& line) {
      return line ? line->substr(line->rfind(' ') + 1) : std::string();
    };
    bridge = word(process.ReadLine());
    ingress = word(process.ReadLine());
  }
};

// The program's environment: no colours, a diagnostics port of its own that the system picks
// (its log names it).
std::map<std::string, std::string> Env() {
  return {{"NO_COLOR", "1"}, {"BRIDGE_DIAGNOSTICS_PORT", "0"}};
}

// A GET of the app's `path` through the service's ingress, tried until the bridge relays it
// (a loaded machine may take a while to connect) or `limit` passes; the last answer.
std::string ThroughIngress(const std::string& ingress, const std::string& app_address,
                           const std::string& path = "/plain",
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = Curl({"-x", "http://" + ingress, "http://" + app_address + path});
    if (r.status == 0 && r.out == "plain body") return r.out;
    if (std::chrono::steady_clock::now() > deadline) return r.out + r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The report of /stats once it answers 200, or the last answer after `limit`.
std::string WhenConnected(int port, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = Curl({"-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/stats"});
    if (r.out.size() >= 4 && r.out.substr(r.out.size() - 4) == "\n200") return r.out;
    if (std::chrono::steady_clock::now() > deadline) return r.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A page of the diagnostics server on `port`, followed by a blank and the status.
std::string Page(int port, const std::string& path) {
  return Curl({"-w", " %{http_code}", "http://127.0.0.1:" + std::to_string(port) + path}).out;
}

// The program with its log in the same pipe as its standard output, once it has said on which
// port it serves the diagnostics pages.
struct Started {
  testing::BackgroundProcess process;
  int diagnostics;
  explicit Started(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = Env())
      : process(kBinary, args, env, testing::BackgroundProcess::Stderr::Merged),
        diagnostics(testing::ReadDiagnosticsPort(process)) {}
};

// The program with its log in the same pipe as its standard output, connected to `service`.
struct Running {
  testing::BackgroundProcess process;
  std::string socket;  // the local proxy's socket file
  int diagnostics = 0;
  std::vector<std::string> start_lines;  // up to the session's start
  Running(const std::string& endpoint, std::vector<std::string> extra = {},
          std::map<std::string, std::string> env = Env())
      : process(
            kBinary,
            [&] {
              std::vector<std::string> args = {"-t", "demo-token", "-b", endpoint, "--tls=false"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
            }(),
            env, testing::BackgroundProcess::Stderr::Merged) {
    const std::string prefix = "Also listening on socket at ";
    while (auto line = process.ReadLine()) {
      start_lines.push_back(*line);
      if (int port = testing::DiagnosticsPortIn(*line)) diagnostics = port;
      if (auto at = line->find(prefix); at != std::string::npos) {
        socket = line->substr(at + prefix.size());
        socket = socket.substr(0, socket.find(' '));
      }
      if (line->find("Listening for connections on stream") != std::string::npos) break;
    }
  }
  std::string Page(const std::string& path) { return bridge::Page(diagnostics, path); }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The first SIGTERM or SIGINT drains and, with nothing in flight, ends the program at once with
// 0, its socket file removed. A second signal during a drain ends it at once, as that signal
// would.
TEST(BridgeCli, ASignalDrainsAndASecondEndsAtOnce) {
  Service service;
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    Running bridge(service.bridge);
    ASSERT_FALSE(bridge.socket.empty());
    EXPECT_EQ(access(bridge.socket.c_str(), F_OK), 0) << bridge.socket;
    const auto start = std::chrono::steady_clock::now();
    kill(bridge.process.pid(), signo);
    auto lines = bridge.process.DrainLines(5s);
    EXPECT_EQ(bridge.process.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_TRUE(HasLine(lines, "Received " + name + ", draining")) << lines.size();
    EXPECT_TRUE(HasLine(lines, "No relay is in flight; stopping"));
    EXPECT_NE(access(bridge.socket.c_str(), F_OK), 0) << bridge.socket;
  }
  // A transfer holds the drain; the second signal does not wait for it.
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  Running bridge(service.bridge);
  EXPECT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  testing::BackgroundProcess slow(
      "/usr/bin/curl",
      {"-s", "-x", "http://" + service.ingress, "http://" + app_address + "/drip?n=100&ms=100"});
  std::this_thread::sleep_for(500ms);
  kill(bridge.process.pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bridge.Page("/readyz"), "draining\n 503");
  kill(bridge.process.pid(), SIGTERM);
  auto lines = bridge.process.DrainLines(5s);
  EXPECT_TRUE(HasLine(lines, "Received SIGTERM again, stopping now"));
  EXPECT_EQ(bridge.process.Wait(5s), 128 + SIGTERM);
  EXPECT_NE(access(bridge.socket.c_str(), F_OK), 0) << bridge.socket;
}

// After SIGTERM, a 20 MiB transfer under way finishes intact, a request that comes after it is
// refused by the service (no bridge takes it), and the program then ends with 0 well within
// its grace period.
TEST(BridgeCli, ATransferFinishesAfterSigtermAndNewWorkIsRefused) {
  Service service;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  Running bridge(service.bridge, {"--shutdown-grace", "20s"});
  EXPECT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  EXPECT_EQ(bridge.Page("/readyz"), "ready\n 200");
  const std::size_t size = 20 << 20;
  const std::string file = ::testing::TempDir() + "/drain-download.bin";
  testing::BackgroundProcess download(
      "/usr/bin/curl", {"-s", "-o", file, "--limit-rate", "8M", "-x", "http://" + service.ingress,
                        "http://" + app_address + "/bytes?n=" + std::to_string(size)});
  std::this_thread::sleep_for(700ms);
  const auto signalled = std::chrono::steady_clock::now();
  kill(bridge.process.pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  auto refused = Curl({"-x", "http://" + service.ingress, "http://" + app_address + "/plain"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_EQ(download.Wait(20s), 0);
  EXPECT_EQ(bridge.process.Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), size);
  bool intact = true;
  for (std::size_t i = 0; i < size && intact; ++i)
    intact = static_cast<unsigned char>(got[i]) == (i * 7) % 251;
  EXPECT_TRUE(intact);
  std::remove(file.c_str());
}

// Two bridges for one organisation under a steady checked load; each is restarted in turn
// with SIGTERM. The service sends new streams to the other while one drains: nothing fails.
TEST(BridgeCli, ARollingRestartOfTwoBridgesDropsNothing) {
  Service service;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  std::vector<std::unique_ptr<Running>> bridges;
  for (int i = 0; i < 2; ++i)
    bridges.push_back(std::make_unique<Running>(
        service.bridge, std::vector<std::string>{"-n", "bridge-" + std::to_string(i)}));
  testing::BackgroundProcess load(
      kStandin, {"soakload", "-ingress", service.ingress, "-app", app_address, "-seconds", "16",
                 "-concurrency", "6", "-max-size", "4000000"});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(2s);
      kill(bridges[i]->process.pid(), SIGTERM);
      // A margin over the 30 s grace: a drain that takes all of it is still a drain.
      EXPECT_EQ(bridges[i]->process.Wait(45s), 0) << "bridge " << i;
      bridges[i] = std::make_unique<Running>(
          service.bridge, std::vector<std::string>{"-n", "bridge-" + std::to_string(i)});
    }
  }
  std::string result;
  for (int i = 0; i < 600 && result.empty(); ++i) {
    auto line = load.ReadLine(1s);
    if (line && line->rfind("soakload-result ", 0) == 0) result = *line;
  }
  std::printf("%s\n", result.c_str());
  ASSERT_FALSE(result.empty());
  EXPECT_NE(result.find(" failed=0 "), std::string::npos) << result;
  EXPECT_NE(result.find(" lost=0 "), std::string::npos) << result;
  EXPECT_NE(result.find(" stalled=0 "), std::string::npos) << result;
  EXPECT_EQ(result.find(" ok=0 "), std::string::npos) << result;
}

TEST(BridgeCli, RejectedTokenPrintsTheBannerThenTheErrorAndEndsWithOne) {
  Service service;
  auto r = testing::RunProcess(
      kBinary, {"-t", "wrong-token", "-b", service.bridge, "--tls=false", "-n", "cli"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out.rfind("|\n| For access to localhost applications, in Tandrel please replace localhost "
                  "by one of the following:\n|\n",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("| http://localhost:8080 -> http://"), std::string::npos);
  EXPECT_NE(
      r.err.find(" ERR The bridge is not connected: the server rejected the authentication, so "
                 "please check the token: incorrect authentication response invalid token\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Trying to reconnect"), std::string::npos);
}

// /stats answers 404 "not connected" until a server is authenticated, then the report.
TEST(BridgeCli, StatsBeforeAndAfterAuthentication) {
  const std::string heading = "Tandrel Bridge version ";
  {
    // Nothing listens at the endpoint: the bridge keeps trying, unauthenticated.
    testing::ClosedPort nowhere;
    // The name loses the white space around it, Unicode's too (no-break, ideographic).
    Started bridge({"-t", "token", "-b", nowhere.address(), "--tls=false", "-n",
                    "\xC2\xA0 stats-name\xE3\x80\x80", "--organization-id", "42"});
    const std::string stats = Page(bridge.diagnostics, "/stats");
    EXPECT_NE(stats.find(heading), std::string::npos) << stats;
    EXPECT_NE(stats.find(", organization 42, name stats-name\n\nnot connected 404"),
              std::string::npos)
        << stats;
    EXPECT_EQ(Page(bridge.diagnostics, "/other"), "404 page not found\n 404");
  }
  {
    Service service;
    Started bridge({"-t", "demo-token", "-b", service.bridge, "--tls=false", "-n", "stats-name"});
    testing::ProcessResult r;
    r.out = WhenConnected(bridge.diagnostics);
    EXPECT_NE(r.out.find("name stats-name\n\n1 total servers with connections open\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\n200");
  }
}

// Health, readiness with its reason, and the metrics, on a diagnostics server kept on loopback.
TEST(BridgeCli, HealthReadinessAndMetrics) {
  auto env = Env();
  env["BRIDGE_DIAGNOSTICS_ADDRESS"] = "127.0.0.1";
  {
    testing::ClosedPort nowhere;
    Started bridge({"-t", "t", "-b", nowhere.address(), "--tls=false"}, env);
    EXPECT_EQ(Page(bridge.diagnostics, "/healthz"), "ok\n 200");
    std::string ready = Page(bridge.diagnostics, "/readyz");
    EXPECT_TRUE(ready == "not yet connected\n 503" ||
                ready.rfind("reconnecting, next attempt in ", 0) == 0)
        << ready;
  }
  Service service;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  Started bridge({"-t", "demo-token", "-b", service.bridge, "--tls=false"}, env);
  auto page = [&bridge](const std::string& path) { return Page(bridge.diagnostics, path); };
  EXPECT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  EXPECT_EQ(page("/readyz"), "ready\n 200");
  const std::string metrics = page("/metrics");
  for (const char* line :
       {"\nbridge_sessions_up 1\n", "\nbridge_streams_opened_total 1\n",
        "\nbridge_connection_attempts_total 1\n", "\nbridge_proxy_requests_total{code=\"2xx\"} 1\n",
        "\nbridge_relay_bytes_total{direction=\"to_app\"} ", "\nbridge_ready 1\n",
        "\nbridge_build_info{version=\"", "\n# TYPE quarn_mux_send_wait_seconds histogram\n",
        "\n# TYPE bridge_relay_bytes_total counter\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  EXPECT_EQ(page("/nothing-here"), "404 page not found\n 404");
  // An address that is none stops the start.
  env["BRIDGE_DIAGNOSTICS_ADDRESS"] = "localhost";
  auto r = testing::RunProcess(kBinary, {"-t", "t", "-b", service.bridge, "--tls=false"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid BRIDGE_DIAGNOSTICS_ADDRESS \"localhost\": not an IP address\n"),
            std::string::npos)
      << r.err;
}

// Another program holds the diagnostics port: the bridge goes on without it and relays.
TEST(BridgeCli, RelaysWhenTheDiagnosticsPortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Service service;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  auto env = Env();
  env["BRIDGE_DIAGNOSTICS_PORT"] = std::to_string(ntohs(addr.sin_port));
  Running bridge(service.bridge, {}, env);
  EXPECT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  ::close(fd);
  EXPECT_TRUE(HasLine(bridge.start_lines, "The diagnostics server could not listen on 0.0.0.0:" +
                                              std::to_string(ntohs(addr.sin_port)) +
                                              ": Address already in use"));
}

// At the most verbose level, in both log formats, through a relayed request, /stats, failed
// connections through a SOCKS proxy and the check command, neither the token nor the proxy's
// password shows in anything the program writes or answers.
TEST(BridgeCli, SecretsShowNowhere) {
  const std::string token = "tok-5e1f0c-do-not-show";
  const std::string password = "pw-a81d27-do-not-show";
  testing::ClosedPort nowhere;
  const std::string socks = "socks5://user:" + password + "@" + nowhere.address();
  Service service({"-tokens", token});
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  for (const std::string format : {"console", "JSON"}) {
    SCOPED_TRACE(format);
    std::string seen;
    // Everything the program writes to its standard output and error.
    auto run = [&](std::vector<std::string> args, std::chrono::milliseconds for_how_long,
                   const std::function<void(int port)>& meanwhile) {
      args.insert(args.begin(), {"-t", token, "--log-level", "TRACE", "--log-format", format,
                                 "--tls=false", "--organization-id", "7"});
      testing::BackgroundProcess bridge(kBinary, args, Env(),
                                        testing::BackgroundProcess::Stderr::Merged);
      int port = 0;
      while (meanwhile && port == 0) {
        auto line = bridge.ReadLine(20s);
        if (!line) break;
        seen += *line + "\n";
        port = testing::DiagnosticsPortIn(*line);
      }
      std::this_thread::sleep_for(for_how_long);
      if (meanwhile) {
        meanwhile(port);
        bridge.Stop();
      } else {
        bridge.Wait(30s);  // a command that ends by itself, however slow the machine
      }
      seen += bridge.TakeOutput();
    };
    auto stats = [&](int port) {
      seen += Curl({"http://127.0.0.1:" + std::to_string(port) + "/stats"}).out;
    };
    run({"-b", service.bridge}, 0s, [&](int port) {
      EXPECT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
      stats(port);
    });
    run({"-b", service.bridge, "--outbound-socks-proxy", socks}, 1s, stats);
    run({"-b", service.bridge, "--outbound-socks-proxy", socks, "--checker-sut-url",
         "http://" + app_address + "/plain", "check"},
        0s, nullptr);
    EXPECT_NE(seen.find("plain"), std::string::npos);  // the check reached the app
    EXPECT_NE(seen.find("<redacted>"), std::string::npos) << seen;
    EXPECT_NE(seen.find("user:xxxxx@"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
    EXPECT_EQ(seen.find(password), std::string::npos) << seen;
  }
}

// A CPU profile taken while traffic flows reads in google-pprof with the relay's functions in
// it, and the trace shows the relay's task.
TEST(BridgeCli, ProfileAndTraceWhileTrafficFlows) {
  if (::access("/usr/bin/google-pprof", X_OK) != 0) GTEST_SKIP() << "google-pprof is not installed";
  Service service;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  Started bridge({"-t", "demo-token", "-b", service.bridge, "--tls=false"});
  const int port = bridge.diagnostics;
  ASSERT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  std::atomic<bool> done{false};
  auto load = [&] {
    while (!done)
      Curl({"-o", "/dev/null", "-x", "http://" + service.ingress,
            "http://" + app_address + "/bytes?n=4000000"});
  };
  std::thread traffic(load), more_traffic(load);
  const std::string pages = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/";
  const std::string file = ::testing::TempDir() + "/bridge-cpu.prof";
  auto profile = Curl({"-o", file, "-w", "%{http_code}", pages + "profile?seconds=3"});
  // Long transfers may outlast the trace (sanitizer builds are slow), so short requests open
  // streams while it runs.
  std::string trace_out;
  std::thread tracing([&] { trace_out = Curl({pages + "trace?seconds=2"}).out; });
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    ThroughIngress(service.ingress, app_address);
  }
  tracing.join();
  done = true;
  traffic.join();
  more_traffic.join();
  EXPECT_EQ(profile.out, "200");
  auto text =
      testing::RunProcess("/usr/bin/google-pprof", {"--text", "--nodecount=100000", kBinary, file});
  EXPECT_EQ(text.status, 0) << text.err;
  // The relay's and the proxy's connection code, by name: the profile is symbolized.
  EXPECT_NE(text.out.find("bridge::util::"), std::string::npos) << text.out.substr(0, 3000);
  EXPECT_NE(trace_out.find("{\"name\":\"handle_open\""), std::string::npos)
      << trace_out.substr(0, 500);
  std::remove(file.c_str());
}

// With far fewer descriptors than tunnels, the streams that cannot be relayed are closed with
// a warning, the accept loops back off instead of spinning, the session lives on, and the
// bridge relays again once descriptors are free.
TEST(BridgeCli, RunningOutOfDescriptorsNeitherSpinsNorEndsTheSession) {
  Service service;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  const std::string log = ::testing::TempDir() + "/descriptors-log.txt";
  testing::BackgroundProcess bridge(
      "/bin/sh",
      {"-c", "exec prlimit --nofile=40:40 \"$0\" \"$@\" >" + log + " 2>&1", kBinary, "-t",
       "demo-token", "-b", service.bridge, "--tls=false"},
      Env());
  ASSERT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  const double cpu_before = testing::CpuSeconds(bridge.pid());
  {
    asio::io_context io;
    std::vector<tcp::socket> tunnels;
    auto colon = service.ingress.rfind(':');
    tcp::endpoint ingress(
        asio::ip::make_address(service.ingress.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(service.ingress.substr(colon + 1))));
    for (int i = 0; i < 60; ++i) {
      tunnels.emplace_back(io).connect(ingress);
      asio::write(tunnels.back(), asio::buffer("CONNECT " + app_address + " HTTP/1.1\r\n\r\n"));
    }
    std::this_thread::sleep_for(3s);
  }
  // Three seconds at the limit cost little CPU: nothing spun (a spin would take them all).
  EXPECT_LT(testing::CpuSeconds(bridge.pid()) - cpu_before, 1.5);
  EXPECT_EQ(ThroughIngress(service.ingress, app_address), "plain body");
  bridge.Stop();
  std::ifstream in(log);
  std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(seen.find("too many open files"), std::string::npos) << seen;
  // When the proxy's accept loop met the limit, it said so once per pause, and the pauses
  // doubled from 5 ms: a few dozen lines at most, not one per spin.
  std::size_t accept_errors = 0;
  for (std::size_t at = 0; (at = seen.find("Accept error: ", at)) != std::string::npos; ++at)
    ++accept_errors;
  EXPECT_LE(accept_errors, 40u) << seen;
  if (accept_errors > 0) {
    EXPECT_NE(seen.find("Accept error: Too many open files; retrying in 5ms"), std::string::npos);
  }
  EXPECT_EQ(seen.find("Multiplexer session started"), seen.rfind("Multiplexer session started"))
      << "the session ended and started again";
}

}  // namespace
}  // namespace bridge
