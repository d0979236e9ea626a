// The whole bridge against the stand-in service: requests through the service's ingress reach
// an application behind the bridge; the connection manager retries, reconnects and fails over.
// The client runs in this process with its waits shortened; the real program is driven in
// bridge_cli_test.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "client/client.hpp"
#include "log/detached.hpp"
#include "support/async.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "trace/live_tasks.hpp"
#include "util/net/forwarding_conn.hpp"

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kStandin = STANDIN_BINARY;

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "--max-time", "30"});
  return testing::RunProcess("/usr/bin/curl", args);
}

// The stand-in service with its bridge endpoint, ingress and admin port.
struct Service {
  testing::BackgroundProcess process;
  std::string bridge, ingress, admin;
  std::vector<std::string> servers;
  std::vector<std::string> events;

  explicit Service(std::vector<std::string> args = {})
      : process(kStandin, [&] {
          args.insert(args.begin(), {"serve", "-ping-interval", "200ms"});
          return args;
        }()) {
    auto word = [](const std::optional<std::string>& line) {
      return line ? line->substr(line->rfind(' ') + 1) : std::string();
    };
    bridge = word(process.ReadLine());
    ingress = word(process.ReadLine());
    admin = word(process.ReadLine());
    for (;;) {
      auto line = process.ReadLine(2s);
      if (!line) break;
      servers.push_back(line->substr(line->rfind(' ') + 1));
      if (servers.size() == 2) break;
    }
  }
  void Admin(const std::string& path) { Curl({"-X", "POST", "http://" + admin + path}); }
  // Waits for an event line that holds `text`.
  bool WaitEvent(const std::string& text, std::chrono::milliseconds limit = 10s) {
    for (const auto& e : events) {
      if (e.find(text) != std::string::npos) return true;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process.ReadLine(100ms);
      if (!line) continue;
      events.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
};

struct App {
  testing::BackgroundProcess process{kStandin, {"app"}};
  std::string address = process.ReadLine().value_or("listening ").substr(10);
  std::string url(const std::string& path) const { return "http://" + address + path; }
};

// Polls `condition` until it holds or `limit` has passed; whether it held.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

ClientSettings Fast() {
  ClientSettings s;
  s.retry.first_wait = 20ms;
  s.retry.largest_wait = 1s;
  s.control_stream_delay = 0ms;
  s.ping.ping_interval = 200ms;
  return s;
}

// The client in this process, its manager on the main task, its log records kept.
struct Bridge {
  testing::LogCapture logs;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<Client> client;
  std::promise<util::Error> result;
  std::future<util::Error> manager = result.get_future();
  std::vector<std::thread> threads;

  Bridge(config::ClientOptions options, ClientSettings settings = Fast()) {
    log::SetProcess(logs.logger(log::Level::Debug));
    if (options.BridgeName.empty()) options.BridgeName = "test-bridge";
    if (options.Token.empty()) options.Token = "demo-token";
    client = Client::NewClient(io, std::move(options), std::move(settings));
    EXPECT_FALSE(client->Start());
    asio::co_spawn(asio::make_strand(io), client->ManageConnection(),
                   [this](std::exception_ptr, util::Error e) { result.set_value(e); });
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  ~Bridge() {
    if (::testing::Test::HasFailure()) {
      for (const auto& m : logs.messages())
        std::fprintf(stderr, "  log: %s\n", m.c_str());
    }
    client->Stop();
    if (manager.valid()) manager.wait_for(10s);
    // Stop ends only the latest attempt; sessions of other attempts end here, as they would
    // with the process.
    if (state::ClientState* registry = client->State()) {
      for (const auto& server : registry->GetServersUuids())
        registry->RemoveServer(server);
    }
    std::this_thread::sleep_for(100ms);
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
    log::SetProcess(log::Logger());
  }
  bool Logged(const std::string& message, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return logs.Has(message); }, limit);
  }
  bool Connected(std::chrono::milliseconds limit = 10s) {
    return Logged("Listening for connections on stream", limit);
  }
};

config::ClientOptions Options(const Service& service) {
  config::ClientOptions o;
  o.TandrelBridgeEndpoint = service.bridge;
  o.UseTLS = false;
  return o;
}

// Both ways, 4 MiB each, by absolute form and through CONNECT, over TCP and the unix socket.
TEST(Bridge, RequestsTravelTheWholeRoadIntact) {
  Service service;
  App app;
  const std::string body = Pattern(4 << 20);
  const auto dir =
      std::filesystem::temp_directory_path() / ("bridge-road-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "upload", std::ios::binary) << body;
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    auto options = Options(service);
    options.UseUnixSocket = unix_socket;
    Bridge bridge(options);
    ASSERT_TRUE(bridge.Connected());
    for (bool tunnel : {false, true}) {
      std::vector<std::string> via = {"-x", "http://" + service.ingress};
      if (tunnel) via.push_back("-p");
      auto args = via;
      args.push_back(app.url("/bytes?n=" + std::to_string(body.size())));
      auto down = Curl(args);
      EXPECT_EQ(down.out.size(), body.size()) << down.err;
      EXPECT_EQ(Sha256Hex(down.out), Sha256Hex(body)) << "download, tunnel " << tunnel;
      args = via;
      args.insert(args.end(),
                  {"--data-binary", "@" + (dir / "upload").string(), app.url("/sha256")});
      auto up = Curl(args);
      EXPECT_EQ(up.out, std::to_string(body.size()) + " " + Sha256Hex(body)) << up.err;
    }
  }
  // Eight relayed streams in all, their ids counted across both bridges.
  EXPECT_TRUE(service.WaitEvent("event stream 8 closed"));
  std::filesystem::remove_all(dir);
}

TEST(Bridge, HostOverridesNameApplicationsTheServiceCannotResolve) {
  Service service;
  App app;
  auto options = Options(service);
  options.HostOverrides = {{"app.internal", "127.0.0.1"}};
  Bridge bridge(options);
  ASSERT_TRUE(bridge.Connected());
  const std::string port = app.address.substr(app.address.rfind(':') + 1);
  auto r = Curl({"-x", "http://" + service.ingress, "http://app.internal:" + port + "/plain"});
  EXPECT_EQ(r.out, "plain body") << r.err;
  EXPECT_TRUE(bridge.logs.Has("Dialing addr app.internal:" + port + " as 127.0.0.1:" + port));
}

// The application proxy carries what no bypass expression names.
TEST(Bridge, ApplicationProxyWithABypassExpression) {
  Service service;
  App app;
  const auto dir =
      std::filesystem::temp_directory_path() / ("bridge-tiny-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto tiny = testing::StartTinyproxy(dir.string());
  const int tiny_port = tiny.port;
  auto options = Options(service);
  options.ApplicationHttpProxy = "127.0.0.1:" + std::to_string(tiny_port);
  options.BypassProxyHosts = {"^127\\.0\\.0\\.1:"};
  Bridge bridge(options);
  ASSERT_TRUE(bridge.Connected());
  const std::string port = app.address.substr(app.address.rfind(':') + 1);
  auto proxied = Curl({"-x", "http://" + service.ingress, "http://localhost:" + port + "/headers"});
  EXPECT_NE(proxied.out.find("tinyproxy"), std::string::npos) << proxied.out << proxied.err;
  auto bypassed = Curl({"-x", "http://" + service.ingress, app.url("/headers")});
  EXPECT_NE(bypassed.out.find("\"Method\""), std::string::npos) << bypassed.out;
  EXPECT_EQ(bypassed.out.find("tinyproxy"), std::string::npos) << bypassed.out;
  EXPECT_TRUE(bridge.logs.Has("Bypassing proxy for " + app.address));
  std::filesystem::remove_all(dir);
}

TEST(Bridge, TlsWithTheServiceCertificateAndRefusalForAnotherName) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bridge-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    Service service({"-tls-dir", dir.string()});
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    auto options = Options(service);
    options.UseTLS = true;
    options.TandrelBridgeEndpoint =
        "localhost:" + service.bridge.substr(service.bridge.rfind(':') + 1);
    Bridge bridge(options);
    EXPECT_TRUE(bridge.Connected());
  }
  {
    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    Service service({"-tls-dir", dir.string(), "-listen", "127.0.0.2:0"});
    auto options = Options(service);
    options.UseTLS = true;
    Bridge bridge(options);
    auto error = bridge.manager.wait_for(20s) == std::future_status::ready ? bridge.manager.get()
                                                                           : util::Error();
    EXPECT_NE(error.message().find("certificate verify failed"), std::string::npos)
        << error.message();
    EXPECT_NE(error.message().find("in 6 attempts"), std::string::npos) << error.message();
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

// A server that takes the TCP connection and never answers the TLS handshake: the attempt
// fails at the limit of the first send, and the manager tries again.
TEST(Bridge, ASilentTlsServerFailsTheAttemptAtTheSendLimitAndIsRetried) {
  asio::io_context io;
  // Listening without ever accepting: the kernel completes the connections all the same.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  config::ClientOptions options;
  options.TandrelBridgeEndpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  options.UseTLS = true;
  ClientSettings settings = Fast();
  settings.auth.send_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  Bridge bridge(options, settings);
  ASSERT_TRUE(bridge.Logged("Trying to reconnect in 20ms...", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(bridge.logs.Has("Couldn't send authentication message: i/o timeout"));
  // A broken connection is retried after the first wait again, attempt after attempt.
  EXPECT_TRUE(Eventually([&] {
    auto messages = bridge.logs.messages();
    return std::count(messages.begin(), messages.end(), "Trying to reconnect in 20ms...") >= 2;
  }));
}

// Stop ends an attempt at whatever step it waits: a dial through a proxy that never answers,
// a TLS handshake with a server that never answers. The manager returns at once.
TEST(Bridge, StopEndsAnAttemptAtAnyStep) {
  asio::io_context io;
  // Listening without ever accepting: connections complete and are never answered.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  struct Case {
    const char* name;
    std::string endpoint, proxy;
    bool tls;
  };
  const Case cases[] = {
      {"dial through a silent SOCKS proxy", "bridge.test:443", "socks5://" + silent_address, false},
      {"TLS handshake with a silent server", silent_address, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ClientOptions options;
    options.TandrelBridgeEndpoint = c.endpoint;
    options.OutboundProxyUrl = c.proxy;
    options.UseTLS = c.tls;
    Bridge bridge(options);
    std::this_thread::sleep_for(300ms);
    bridge.client->Stop();
    ASSERT_EQ(bridge.manager.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(bridge.manager.get());
    EXPECT_TRUE(bridge.logs.Has("Not connecting to a server again because the client is stopping"));
  }
}

TEST(Bridge, GivesUpAfterSixRefusalsWithDoublingWaits) {
  testing::ClosedPort nowhere;
  const std::string endpoint = nowhere.address();
  config::ClientOptions options;
  options.TandrelBridgeEndpoint = endpoint;
  options.UseTLS = false;
  Bridge bridge(options);
  ASSERT_EQ(bridge.manager.wait_for(20s), std::future_status::ready);
  util::Error error = bridge.manager.get();
  const std::string refused = "dial tcp " + endpoint + ": connect: connection refused";
  EXPECT_EQ(error.message(),
            "could not connect to " + endpoint +
                " in 6 attempts, so please check the address and the network: " + refused);
  std::vector<std::string> expected;
  for (const char* wait : {"20ms", "40ms", "80ms", "160ms", "320ms"}) {
    expected.push_back("Could not connect to a server: " + refused);
    expected.push_back(std::string("Trying to reconnect in ") + wait + "...");
  }
  std::vector<std::string> manager_lines;
  for (const auto& m : bridge.logs.messages()) {
    if (m.rfind("Could not connect", 0) == 0 || m.rfind("Trying to reconnect", 0) == 0) {
      manager_lines.push_back(m);
    }
  }
  EXPECT_EQ(manager_lines, expected);
}

TEST(Bridge, RejectedTokenEndsTheManagerAtOnce) {
  Service service;
  auto options = Options(service);
  options.Token = "wrong-token";
  Bridge bridge(options);
  ASSERT_EQ(bridge.manager.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(bridge.manager.get().message(),
            "the server rejected the authentication, so please check the token: incorrect "
            "authentication response invalid token");
  EXPECT_TRUE(
      bridge.logs.Has("Failed to authenticate with the Tandrel bridge server: incorrect "
                      "authentication response invalid token"));
  EXPECT_FALSE(bridge.logs.Has("Trying to reconnect in 20ms..."));
}

// The service drops the connection: the bridge connects again, and the ids of relayed streams
// go on counting.
TEST(Bridge, ReconnectsAfterTheServiceClosesTheConnection) {
  Service service;
  App app;
  Bridge bridge(Options(service));
  ASSERT_TRUE(bridge.Connected());
  EXPECT_EQ(Curl({"-x", "http://" + service.ingress, app.url("/plain")}).out, "plain body");
  ASSERT_TRUE(service.WaitEvent("event bridge 1 connected"));
  service.Admin("/bridges/1/close");
  ASSERT_TRUE(service.WaitEvent("event bridge 2 connected"));
  EXPECT_EQ(Curl({"-x", "http://" + service.ingress, app.url("/plain")}).out, "plain body");
  EXPECT_TRUE(bridge.Logged("Trying to reconnect in 20ms..."));
  // The session id counter belongs to the process: the second stream's id follows the first's.
  std::vector<long> ids;
  for (int tries = 0; tries < 100 && ids.size() < 2; ++tries) {
    std::this_thread::sleep_for(20ms);
    ids.clear();
    for (const auto& m : bridge.logs.messages()) {
      if (m.rfind("Finished handling connection ", 0) == 0) ids.push_back(std::stol(m.substr(29)));
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] + 1);
}

// The only server announces that it is shutting down while a response is still flowing: the
// bridge connects to the other server, the response completes, then the old server goes.
TEST(Bridge, FailoverKeepsABusyStreamFlowing) {
  Service service;
  App app;
  Bridge bridge(Options(service));
  ASSERT_TRUE(bridge.Connected());
  ASSERT_TRUE(service.WaitEvent("event bridge 1 connected"));
  auto drip = std::async(std::launch::async, [&] {
    return Curl({"-x", "http://" + service.ingress, app.url("/drip?n=20&ms=100")});
  });
  ASSERT_TRUE(service.WaitEvent("event stream 1 opened"));
  service.Admin("/servers/0/shutdown");
  EXPECT_TRUE(bridge.Logged("No connected server is active. Connecting to another server..."));
  EXPECT_TRUE(service.WaitEvent("event bridge 2 connected"));
  EXPECT_TRUE(service.WaitEvent("server=" + service.servers[1]));
  auto r = drip.get();
  EXPECT_NE(r.out.find("line 19\n"), std::string::npos) << r.out << r.err;
  // The old server is dropped once its last relayed stream has ended.
  EXPECT_TRUE(service.WaitEvent("event bridge 1 closed"));
  auto servers = bridge.client->State()->GetServersUuids();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(util::UuidToString(servers[0]), service.servers[1]);

  // The first manager has returned and the program now waits only for the shutdown: a break
  // of the new session is still followed by a reconnection, not by the end of the client.
  ASSERT_EQ(bridge.manager.wait_for(5s), std::future_status::ready);
  auto shut = std::make_shared<std::promise<void>>();
  auto shut_done = shut->get_future();
  asio::co_spawn(bridge.io, bridge.client->WaitForShutdown(),
                 [shut](std::exception_ptr) { shut->set_value(); });
  service.Admin("/bridges/2/close");
  EXPECT_TRUE(bridge.Logged("Trying to reconnect in 20ms..."));
  EXPECT_TRUE(service.WaitEvent("event bridge 3 connected"));
  EXPECT_EQ(shut_done.wait_for(200ms), std::future_status::timeout);
  bridge.client->Stop();
  EXPECT_EQ(shut_done.wait_for(10s), std::future_status::ready);
}

// The service resets one relayed stream: only that transfer fails; the session and the other
// stream go on.
TEST(Bridge, AStreamResetByTheServiceEndsOnlyItsRelay) {
  Service service;
  App app;
  Bridge bridge(Options(service));
  ASSERT_TRUE(bridge.Connected());
  auto reset = std::async(std::launch::async, [&] {
    return Curl({"-x", "http://" + service.ingress, app.url("/drip?n=50&ms=100")});
  });
  ASSERT_TRUE(service.WaitEvent("event stream 1 opened"));
  auto other = std::async(std::launch::async, [&] {
    return Curl({"-x", "http://" + service.ingress, app.url("/drip?n=10&ms=100")});
  });
  ASSERT_TRUE(service.WaitEvent("event stream 2 opened"));
  service.Admin("/streams/1/reset");
  ASSERT_TRUE(service.WaitEvent("event stream 1 reset by admin"));
  auto r = reset.get();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("line 49\n"), std::string::npos);
  // The relay of the reset stream ends (the ids count across the tests of this process).
  EXPECT_TRUE(Eventually([&] {
    auto messages = bridge.logs.messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("Failed to copy from mux to proxy (cId=", 0) == 0 &&
             m.ends_with("): connection reset");
    });
  }));
  auto o = other.get();
  EXPECT_NE(o.out.find("line 9\n"), std::string::npos) << o.out << o.err;
  EXPECT_EQ(Curl({"-x", "http://" + service.ingress, app.url("/plain")}).out, "plain body");
  EXPECT_FALSE(service.WaitEvent("event bridge 2 connected", 0ms));
}

// A connection that throws from a write whose bytes hold `marker`, or from its reads once
// `read_fault` is set (cleared by the throw): an exception deep inside a task, as a library
// call on network data might throw.
class FaultyConn : public util::ForwardingConn {
 public:
  FaultyConn(util::ConnPtr inner, std::string marker, std::atomic<bool>* read_fault = nullptr)
      : ForwardingConn(std::move(inner)), marker_(std::move(marker)), read_fault_(read_fault) {}
  asio::awaitable<util::IoResult> Read(asio::mutable_buffer buffer) override {
    util::IoResult r = co_await inner()->Read(buffer);
    if (read_fault_ && read_fault_->exchange(false)) throw std::runtime_error("injected fault");
    co_return r;
  }
  asio::awaitable<util::IoResult> Write(asio::const_buffer buffer) override {
    std::string_view bytes(static_cast<const char*>(buffer.data()), buffer.size());
    if (!marker_.empty() && bytes.find(marker_) != std::string_view::npos)
      throw std::runtime_error("injected fault");
    co_return co_await inner()->Write(buffer);
  }

 private:
  std::string marker_;
  std::atomic<bool>* read_fault_;
};

// An exception that escapes a control-stream handler, a relay or a proxy exchange ends only what
// that task served, with a log line that names it; a transfer beside them completes intact and
// the bridge goes on serving.
TEST(Bridge, AnExceptionEndsOnlyTheTaskItEscapes) {
  Service service;
  App app;
  std::atomic<bool> control_fault{false};
  ClientSettings settings = Fast();
  settings.wrap_conn = [&control_fault](const char* role, util::ConnPtr conn) -> util::ConnPtr {
    if (std::string_view(role) == "control stream")
      return std::make_shared<FaultyConn>(conn, "", &control_fault);
    return std::make_shared<FaultyConn>(conn, "X-Fault: relay");
  };
  settings.proxy.dial = [](asio::any_io_executor ex, std::string network,
                           std::string address) -> asio::awaitable<util::DialResult> {
    util::DirectDialer direct;
    util::DialResult r = co_await direct.Dial(ex, network, address);
    if (r.conn) r.conn = std::make_shared<FaultyConn>(r.conn, "X-Fault: exchange");
    co_return r;
  };
  Bridge bridge(Options(service), settings);
  ASSERT_TRUE(bridge.Connected());
  ASSERT_TRUE(service.WaitEvent("event bridge 1 connected"));
  const std::uint64_t failed_before = log::FailedTasks();

  // The control stream's next read throws: its session ends and the bridge connects again.
  control_fault = true;
  EXPECT_TRUE(
      bridge.Logged("Task control stream ended with an unexpected exception: injected fault"))
      << trace::DumpLiveTasks();
  ASSERT_TRUE(service.WaitEvent("event bridge 2 connected"));
  ASSERT_TRUE(Eventually([&] {
    return Curl({"-x", "http://" + service.ingress, app.url("/plain")}).out == "plain body";
  }));

  const std::string body = Pattern(8 << 20);
  auto ordinary = std::async(std::launch::async, [&] {
    return Curl({"-x", "http://" + service.ingress, "--limit-rate", "4M",
                 app.url("/bytes?n=" + std::to_string(body.size()))});
  });
  for (const char* where : {"relay", "exchange"}) {
    auto r = Curl({"-x", "http://" + service.ingress, "-H", std::string("X-Fault: ") + where,
                   app.url("/plain")});
    EXPECT_NE(r.out, "plain body") << where;
  }
  EXPECT_TRUE(bridge.Logged("Task relay ended with an unexpected exception: injected fault"));
  EXPECT_TRUE(
      bridge.Logged("Task proxy connection ended with an unexpected exception: injected fault"));
  auto down = ordinary.get();
  EXPECT_EQ(Sha256Hex(down.out), Sha256Hex(body)) << down.err;
  EXPECT_EQ(Curl({"-x", "http://" + service.ingress, app.url("/plain")}).out, "plain body");
  EXPECT_EQ(log::FailedTasks() - failed_before, 3u);
  EXPECT_FALSE(service.WaitEvent("event bridge 3 connected", 0ms));
  // Nothing of the failed relays stays behind in the registry.
  EXPECT_TRUE(Eventually([&] {
    auto servers = bridge.client->State()->GetServersUuids();
    return servers.size() == 1 && bridge.client->State()->GetConnections(servers[0]).empty();
  }));
}

TEST(Bridge, ZeroServerUuidIsReplacedByATimeBasedOne) {
  Service service({"-zero-uuid"});
  Bridge bridge(Options(service));
  ASSERT_TRUE(bridge.Connected());
  auto servers = bridge.client->State()->GetServersUuids();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(util::IsZeroUuid(servers[0]));
  EXPECT_EQ(servers[0][6] >> 4, 1);  // version 1
  // Its Pongs name the server's own UUID, which the bridge does not know: when they announce a
  // shutdown, the bridge can only say so.
  service.Admin("/servers/0/shutdown");
  EXPECT_TRUE(bridge.Logged("Received a pong from a server (" + service.servers[0] +
                            ") that is not in the list of connected servers ([" +
                            util::UuidToString(servers[0]) + "])"));
}

}  // namespace
}  // namespace bridge::client
