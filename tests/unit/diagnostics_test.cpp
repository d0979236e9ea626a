#include "cmd/client/diagnostics.hpp"

#include "cmd/client/shared_report.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "support/process.hpp"
#include "trace/live_tasks.hpp"
#include "trace/trace.hpp"

namespace bridge::cmd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Running {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<DiagnosticsServer> server;
  std::thread thread;
  explicit Running(DiagnosticsSettings settings, const char* address = "127.0.0.1") {
    server = DiagnosticsServer::Start(io, {asio::ip::make_address(address), 0}, settings);
    thread = std::thread([this] { io.run(); });
  }
  ~Running() {
    server->Close();
    work.reset();
    io.stop();
    thread.join();
  }
  tcp::endpoint endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->Port())};
  }
};

// Everything the server sends until it closes the connection.
std::string Exchange(asio::io_context& io, const tcp::endpoint& at, const std::string& request) {
  tcp::socket s(io);
  s.connect(at);
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(Diagnostics, StatsOnlyOnceRegisteredAndNotFoundElsewhere) {
  Running r({});
  asio::io_context io;
  const std::string get = "GET /stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Exchange(io, r.endpoint(), get).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  r.server->SetStats([](int& status) {
    status = 200;
    return std::string("report");
  });
  std::string ok = Exchange(io, r.endpoint(), get);
  EXPECT_EQ(
      ok.rfind(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n", 0),
      0u)
      << ok;
  EXPECT_EQ(ok.substr(ok.size() - 6), "report");
  // Any method, a query ignored; other paths are not found.
  EXPECT_NE(
      Exchange(io, r.endpoint(),
               "POST /stats?x=1 HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
          .find("report"),
      std::string::npos);
  EXPECT_EQ(Exchange(io, r.endpoint(), "GET /statsx HTTP/1.1\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 404", 0),
            0u);
}

// A client that sends no request, or idles between requests, is let go; clients beyond the
// limit are refused at once.
TEST(Diagnostics, BoundsWhatAClientMayHold) {
  DiagnosticsSettings settings;
  settings.head_timeout = 100ms;
  settings.idle_timeout = 200ms;
  settings.max_connections = 2;
  Running r(settings);
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(io, r.endpoint(), ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  start = std::chrono::steady_clock::now();
  std::string kept = Exchange(io, r.endpoint(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.rfind("HTTP/1.1 404", 0), 0u);  // answered, then closed when idle
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  tcp::socket a(io), b(io);
  a.connect(r.endpoint());
  b.connect(r.endpoint());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Exchange(io, r.endpoint(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

// Clients that pipeline requests for a large report and never read the answers lose their
// connections at the write limit, and the server answers others again.
TEST(Diagnostics, ClientsThatNeverReadLoseTheirSlotsAtTheWriteLimit) {
  DiagnosticsSettings settings;
  settings.write_timeout = 300ms;
  Running r(settings);
  r.server->SetStats([](int& status) {
    status = 200;
    return std::string(1 << 20, 'r');
  });
  asio::io_context io;
  std::string pipelined;
  for (int i = 0; i < 64; ++i)
    pipelined += "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < settings.max_connections; ++i) {
    silent.emplace_back(io);
    silent.back().connect(r.endpoint());
    silent.back().set_option(asio::socket_base::receive_buffer_size(4096));
    asio::write(silent.back(), asio::buffer(pipelined));
  }
  // Every slot is held until a write of each passes the limit; then others are answered again
  // (without the limit, never: the idle limit does not end a write).
  std::string answer;
  for (int tries = 0; tries < 100 && answer.empty(); ++tries) {
    std::this_thread::sleep_for(100ms);
    answer = Exchange(io, r.endpoint(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
}

// Held shut until opened; a wait gives up after 10 s, so that a test that fails ends.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether it was opened (not given up on).
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// While a report is rendered, the event loop serves the other pages: the report's renderer
// waits until /healthz has been answered. On the loop it held the loop, so /healthz waited for
// the renderer to give up.
TEST(Diagnostics, TheLoopServesWhileAReportIsRendered) {
  Running r({});
  Gate entered, healthz_answered;
  r.server->SetPage("/healthz", [](int& status) {
    status = 200;
    return std::string("ok\n");
  });
  r.server->SetStats([&](int& status) {
    entered.Open();
    status = 200;
    return std::string(healthz_answered.Wait() ? "after healthz" : "gave up");
  });
  std::string stats;
  std::thread fetch([&] {
    asio::io_context own;
    stats = Exchange(own, r.endpoint(), "GET /stats HTTP/1.1\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(entered.Wait());
  asio::io_context io;
  std::string health =
      Exchange(io, r.endpoint(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  healthz_answered.Open();
  fetch.join();
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_EQ(stats.substr(stats.find("\r\n\r\n") + 4), "after healthz") << stats;
  EXPECT_NE(stats.find("\r\nContent-Length: 13\r\n"), std::string::npos) << stats;
}

// Requests that come while a build runs wait for it and share its text: one build at a time,
// whatever the number of clients. A waiter that gives up or is let go by Close gets nothing.
TEST(SharedReport, RequestsMeanwhileShareOneBuild) {
  Gate gate;
  std::atomic<int> builds{0};
  auto report = std::make_unique<SharedReport>([&] {
    const int n = ++builds;
    if (n == 1) gate.Wait();
    return SharedReport::Text{200, "build " + std::to_string(n)};
  });
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto far = std::chrono::steady_clock::now() + 60s;
  std::vector<std::shared_ptr<const SharedReport::Text>> got(6);
  std::atomic<int> answered{0};
  auto get = [&](std::size_t i, util::SteadyTime deadline) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i, deadline]() -> asio::awaitable<void> {
          got[i] = co_await report->Get(deadline);
          ++answered;
        },
        asio::detached);
  };
  auto until = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 10000 && !condition(); ++i)
      std::this_thread::sleep_for(1ms);
    return condition();
  };
  for (std::size_t i = 0; i < 5; ++i)
    get(i, far);
  // One more gives up on the build while it runs.
  get(5, std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(until([&] { return answered == 1; }));
  EXPECT_EQ(got[5], nullptr);
  ASSERT_TRUE(until([&] { return report->Waiting() == 5; }));
  gate.Open();
  ASSERT_TRUE(until([&] { return answered == 6; }));
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(got[i], got[0]) << i;
  }
  EXPECT_EQ(got[0]->body, "build 1");
  EXPECT_EQ(builds, 1);
  // A later request gets a new build.
  get(0, far);
  ASSERT_TRUE(until([&] { return answered == 7; }));
  EXPECT_EQ(got[0]->body, "build 2");
  // Close lets a waiter go at once, with the build still running.
  Gate second;
  report = std::make_unique<SharedReport>([&] {
    second.Wait();
    return SharedReport::Text{200, "late"};
  });
  get(1, far);
  ASSERT_TRUE(until([&] { return report->Waiting() == 1; }));
  report->Close();
  ASSERT_TRUE(until([&] { return answered == 8; }));
  EXPECT_EQ(got[1], nullptr);
  get(2, far);
  ASSERT_TRUE(until([&] { return answered == 9; }));
  EXPECT_EQ(got[2], nullptr);
  second.Open();
  report.reset();
  work.reset();
  loop.join();
}

std::string Get(asio::io_context& io, const tcp::endpoint& at, const std::string& target) {
  return Exchange(io, at, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(Profiling, PagesAndTheirRefusals) {
  Running r({});
  asio::io_context io;
  trace::LiveTask relay("relay", "cId=7 for the test", "relaying");
  char symbol_request[64];
  std::snprintf(symbol_request, sizeof symbol_request, "0x%zx",
                reinterpret_cast<std::size_t>(&ProfilerStart));
  const std::string symbol_post = "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: " +
                                  std::to_string(std::strlen(symbol_request)) + "\r\n\r\n" +
                                  symbol_request;
  const struct {
    std::string request;
    std::string status;
    std::string has;
  } cases[] = {
      {"GET /debug/pprof/ HTTP/1.1\r\n\r\n", "200", "href=\"profile?seconds=30\""},
      {"GET /debug/pprof/tasks HTTP/1.1\r\n\r\n", "200", "cId=7 for the test"},
      {"GET /debug/pprof/symbol HTTP/1.1\r\n\r\n", "200", "num_symbols: 1\n"},
      {symbol_post, "200", "\tProfilerStart\n"},
      {"GET /debug/pprof/profile?seconds=0 HTTP/1.1\r\n\r\n", "400",
       "seconds must be a whole number from 1 to 300, not \"0\"\n"},
      {"GET /debug/pprof/trace?seconds=301 HTTP/1.1\r\n\r\n", "400", "not \"301\""},
      {"GET /debug/pprof/profile?seconds=1.5 HTTP/1.1\r\n\r\n", "400", "not \"1.5\""},
      {"GET /debug/pprof/heap?seconds= HTTP/1.1\r\n\r\n", "400", "not \"\""},
      {"POST /debug/pprof/profile HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405", ""},
      {"GET /debug/pprof/cmdline HTTP/1.1\r\n\r\n", "404", ""},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(io, r.endpoint(), c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.request << answer;
    EXPECT_NE(answer.find(c.has), std::string::npos) << c.request << answer;
  }
}

// The annotations of the hot paths are in the trace, nested, in a document Chrome and Perfetto
// open; one trace runs at a time; a client that leaves stops its profile and frees its place.
TEST(Profiling, TracesOneAtATimeAndClientsThatLeaveStopThem) {
  Running r({});
  asio::io_context io;
  EXPECT_FALSE(trace::Enabled());
  std::string traced;
  std::thread taker([&] {
    asio::io_context own;
    traced = Get(own, r.endpoint(), "/debug/pprof/trace?seconds=1");
  });
  while (!trace::Enabled())
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Get(io, r.endpoint(), "/debug/pprof/trace?seconds=1").rfind("HTTP/1.1 409", 0), 0u);
  {
    trace::Task task("handle_open");
    trace::Region region(&task, "sending_pong");
  }
  taker.join();
  EXPECT_FALSE(trace::Enabled());
  ASSERT_EQ(traced.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u);
  boost::json::value doc = boost::json::parse(traced.substr(traced.find("\r\n\r\n") + 4));
  std::vector<std::string> seen;
  std::set<std::string> ids;
  for (const auto& e : doc.at("traceEvents").as_array()) {
    seen.push_back(std::string(e.at("name").as_string()) + " " +
                   std::string(e.at("ph").as_string()));
    ids.insert(std::string(e.at("id").as_string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"handle_open b", "sending_pong b", "sending_pong e",
                                            "handle_open e"}));
  EXPECT_EQ(ids.size(), 1u);  // the region nests in its task

  for (const std::string page : {"profile", "trace"}) {
    auto start = std::chrono::steady_clock::now();
    {
      tcp::socket s(io);
      s.connect(r.endpoint());
      asio::write(s, asio::buffer("GET /debug/pprof/" + page + "?seconds=300 HTTP/1.1\r\n\r\n"));
      std::this_thread::sleep_for(100ms);
    }
    std::string next = Get(io, r.endpoint(), "/debug/pprof/" + page + "?seconds=1");
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << page << next.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// A dump copies the tasks a slice at a time. With tasks beginning and ending meanwhile, and
// another dump running, each lists the tasks that live throughout once and in order, and its
// count gives its lines.
TEST(Profiling, TaskDumpsWhileTasksComeAndGo) {
  std::vector<std::unique_ptr<trace::LiveTask>> stable;
  for (int i = 0; i < 1000; ++i)
    stable.push_back(std::make_unique<trace::LiveTask>("stable", "s" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::vector<std::unique_ptr<trace::LiveTask>> mine;
    for (int i = 0; !stop; ++i) {
      mine.push_back(std::make_unique<trace::LiveTask>("churn", std::to_string(i)));
      // Some end from the front, some from the middle.
      if (mine.size() > 400) mine.erase(mine.begin(), mine.begin() + 100);
      if (i % 3 == 0) mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> dumpers;
  for (int d = 0; d < 2; ++d) {
    dumpers.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        std::istringstream in(trace::DumpLiveTasks());
        long count = -1, lines = 0;
        in >> count >> std::ws;
        std::string line;
        std::getline(in, line);
        if (line != "live tasks") ++bad;
        int next = 0;
        while (std::getline(in, line)) {
          ++lines;
          std::istringstream words(line);
          std::string kind, label;
          words >> kind >> label;
          if (kind == "stable" && label != "s" + std::to_string(next++)) ++bad;
          if (kind != "stable" && kind != "churn") ++bad;
        }
        if (lines != count || next != 1000) ++bad;
      }
    });
  }
  for (auto& t : dumpers)
    t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(bad, 0);
  stable.clear();
  EXPECT_EQ(trace::DumpLiveTasks(), "0 live tasks\n");
}

TEST(Profiling, LoopbackPeers) {
  for (const char* peer : {"127.0.0.1:5", "127.3.4.5:1", "[::1]:8", "[::ffff:127.0.0.1]:9"})
    EXPECT_TRUE(IsLoopbackPeer(peer)) << peer;
  for (const char* peer : {"10.213.0.2:5", "[::ffff:10.0.0.1]:1", "[fe80::1]:2", "", "x:1"})
    EXPECT_FALSE(IsLoopbackPeer(peer)) << peer;
}

// From another host the profiling pages do not exist, while /stats is still answered. The other
// host is a network namespace of the test's own, joined to this one by a veth pair.
TEST(Profiling, OnlyThisMachineGetsThePages) {
  const std::string ns = "bridge-pprof-" + std::to_string(::getpid());
  const std::string veth = "bpp" + std::to_string(::getpid() % 100000);
  auto sh = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  if (::geteuid() != 0 || !sh("command -v ip >/dev/null 2>&1") ||
      !sh("ip netns add " + ns + " 2>/dev/null")) {
    GTEST_SKIP() << "needs root and iproute2 to make a network namespace";
  }
  struct Cleanup {
    std::string ns, veth;
    ~Cleanup() {
      std::system(("ip link del " + veth + " 2>/dev/null; ip netns del " + ns).c_str());
    }
  } cleanup{ns, veth};
  ASSERT_TRUE(sh("ip link add " + veth + " type veth peer name " + veth + "p && ip link set " +
                 veth + "p netns " + ns + " && ip addr add 10.213.0.1/24 dev " + veth +
                 " && ip link set " + veth + " up && ip -n " + ns + " addr add 10.213.0.2/24 dev " +
                 veth + "p && ip -n " + ns + " link set " + veth + "p up && ip -n " + ns +
                 " link set lo up"));
  Running r({}, "0.0.0.0");
  r.server->SetStats([](int& status) {
    status = 200;
    return std::string("report");
  });
  const std::string port = std::to_string(r.server->Port());
  auto from_ns = [&](const std::string& path) {
    return testing::RunProcess(
        "/usr/sbin/ip", {"netns", "exec", ns, "curl", "-s", "-m", "10", "-w", " %{http_code}",
                         "http://10.213.0.1:" + port + path});
  };
  EXPECT_EQ(from_ns("/stats").out, "report 200");
  EXPECT_EQ(from_ns("/debug/pprof/").out, "404 page not found\n 404");
  EXPECT_EQ(from_ns("/debug/pprof/tasks").out, "404 page not found\n 404");
  asio::io_context io;
  EXPECT_EQ(Get(io, r.endpoint(), "/debug/pprof/tasks").rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
}  // namespace bridge::cmd
