// The real program against the stand-in service: a relayed stream never reaches the bridge's own
// diagnostics server or its own local proxy, whatever address form names them, while the
// applications on loopback stay reachable.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "proxyserver/proxy.hpp"
#include "support/async.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "util/net/http_connect_dialer.hpp"

namespace bridge {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kBinary = BRIDGE_CLIENT_BINARY;
const std::string kStandin = STANDIN_BINARY;

// Sends `request` to `to` (the service's ingress, or a proxy) and returns what comes back until
// the connection closes; each read waits at most 20 s.
std::string SendTo(const std::string& to, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  const auto colon = to.rfind(':');
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(to.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(to.substr(colon + 1)))},
            ec);
  if (ec) return "connect: " + ec.message();
  timeval limit{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(s, asio::buffer(request), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

TEST(SelfReach, RelayedStreamsCannotReachTheBridgesOwnListeners) {
  testing::BackgroundProcess service(kStandin, {"serve"});
  const std::string bridge_endpoint = testing::LastWord(service.ReadLine());
  const std::string ingress = testing::LastWord(service.ReadLine());
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = testing::LastWord(app.ReadLine());
  const std::string app_port = app_address.substr(app_address.rfind(':') + 1);

  // The diagnostics server on [::], which takes IPv4 as well: every loopback form reaches it.
  testing::BackgroundProcess bridge(
      kBinary, {"-t", "demo-token", "-b", bridge_endpoint, "--tls=false"},
      {{"NO_COLOR", "1"}, {"BRIDGE_DIAGNOSTICS_PORT", "0"}, {"BRIDGE_DIAGNOSTICS_ADDRESS", "::"}},
      testing::BackgroundProcess::Stderr::Merged);
  std::string diag, proxy;
  std::vector<std::string> lines;
  while (auto line = bridge.ReadLine()) {
    lines.push_back(*line);
    if (int port = testing::DiagnosticsPortIn(*line)) diag = std::to_string(port);
    const std::string prefix = "Proxy listening on ";
    if (auto at = line->find(prefix); at != std::string::npos) {
      proxy = line->substr(at + prefix.size());
      proxy = proxy.substr(0, proxy.find(' '));
    }
    if (line->find("Listening for connections on stream") != std::string::npos) break;
  }
  ASSERT_FALSE(proxy.empty());
  ASSERT_FALSE(diag.empty());
  ASSERT_EQ(Count(lines, "Listening for connections on stream"), 1u);

  // A CONNECT to the app on loopback still works (tried until the session is up on the
  // service's side too).
  const std::string app_request =
      "CONNECT 127.0.0.1:" + app_port + " HTTP/1.1\r\n\r\nGET /plain HTTP/1.0\r\nHost: app\r\n\r\n";
  std::string reached;
  for (int i = 0; i < 100 && reached.find("plain body") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    reached = SendTo(ingress, app_request);
  }
  EXPECT_EQ(reached.rfind("HTTP/1.1 200 Connection established\r\n\r\n", 0), 0u) << reached;
  EXPECT_NE(reached.find("plain body"), std::string::npos) << reached;

  struct Case {
    std::string target;  // as the request names it
    std::string tried;   // the endpoint that the refusal names
    std::string listener;
  };
  const std::string diag_reason = "refused: that is the bridge's own diagnostics server";
  const std::string proxy_reason = "refused: that is the bridge's own local proxy";
  const std::string diag_name =
      "refused: a name on the port of the bridge's own diagnostics server";
  const std::string proxy_name = "refused: a name on the port of the bridge's own local proxy";
  const Case cases[] = {
      {"127.0.0.1:" + diag, "127.0.0.1:" + diag, diag_reason},
      {"127.1:" + diag, "127.0.0.1:" + diag, diag_reason},
      {"[::1]:" + diag, "[::1]:" + diag, diag_reason},
      {"localhost:" + diag, "", diag_reason},
      {"0.0.0.0:" + diag, "0.0.0.0:" + diag, diag_reason},
      {"[::ffff:127.0.0.1]:" + diag, "[::ffff:127.0.0.1]:" + diag, diag_reason},
      {"127.0.0.1:" + proxy, "127.0.0.1:" + proxy, proxy_reason},
      {"127.1:" + proxy, "127.0.0.1:" + proxy, proxy_reason},
      {"localhost:" + proxy, "127.0.0.1:" + proxy, proxy_reason},
      {"0.0.0.0:" + proxy, "0.0.0.0:" + proxy, proxy_reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // What follows the CONNECT would, through a tunnel, read the profiling pages' task table
    // (or, through the proxy's own port, loop back into the proxy and fetch the app's page).
    const std::string after = c.listener == diag_reason
                                  ? "GET /debug/pprof/tasks HTTP/1.0\r\n\r\n"
                                  : "GET http://127.0.0.1:" + app_port + "/plain HTTP/1.0\r\n\r\n";
    const std::string answer = SendTo(ingress, "CONNECT " + c.target + " HTTP/1.1\r\n\r\n" + after);
    EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.listener), std::string::npos) << answer;
    EXPECT_EQ(answer.find("plain body"), std::string::npos) << answer;
    const std::string text = "dial tcp " + c.tried + ": " + c.listener;
    if (!c.tried.empty()) {
      EXPECT_NE(answer.find(text), std::string::npos) << answer;
    }
  }
  // The absolute form, forwarded by the local proxy.
  const std::string forwarded =
      SendTo(ingress, "GET http://127.0.0.1:" + diag +
                          "/debug/pprof/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + diag +
                          "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(forwarded.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << forwarded;
  EXPECT_NE(forwarded.find("dial tcp 127.0.0.1:" + diag + ": " + diag_reason), std::string::npos)
      << forwarded;

  // Each refusal is a warning of the proxy, as a failed dial is, with the endpoint tried.
  lines = bridge.DrainLines(1s);
  for (const Case& c : cases) {
    const std::string warning = "] WARN: Error dialing to " + c.target + ": dial tcp " +
                                (c.tried.empty() ? "" : c.tried + ": ");
    // The forwarded request names its destination as the first CONNECT does.
    const std::size_t expected = c.target == "127.0.0.1:" + diag ? 2 : 1;
    EXPECT_EQ(Count(lines, warning), expected) << warning;
    EXPECT_EQ(Count(lines, "] WARN: Error dialing to " + c.target + ": "), expected) << c.target;
  }
  EXPECT_EQ(Count(lines, ": " + diag_reason), 7u);
  EXPECT_EQ(Count(lines, ": " + proxy_reason), 4u);
  // The app is still reachable afterwards.
  EXPECT_NE(SendTo(ingress, app_request).find("plain body"), std::string::npos);
}

// The local proxy in this process, with its warnings kept, and tinyproxy on loopback as the
// application proxy, named by a name that the resolver turns into loopback.
class ThroughApplicationProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("tinyproxy-self-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    testing::ServerOnPort tiny = testing::StartTinyproxy(dir_.string());
    tiny_ = std::move(tiny.process);
    tiny_address_ = "127.0.0.1:" + std::to_string(tiny.port);
    // Stands for the diagnostics server: a listener of the process that the proxy is told of.
    diagnostics_.open(tcp::v4());
    diagnostics_.bind({asio::ip::make_address("127.0.0.1"), 0});
    diagnostics_.listen();
    diag_ = std::to_string(diagnostics_.local_endpoint().port());
    proxyserver::ProxySettings settings;
    settings.warnings = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(line);
    };
    settings.own_listeners.push_back({"diagnostics server", diagnostics_.local_endpoint()});
    util::http_connect::RegisterHttpProxyDialer(settings.dialers);
    auto setup = proxyserver::ProxyServer::SetupHttpProxy(io_, logs_.context(), settings);
    ASSERT_FALSE(setup.error);
    proxy_ = setup.server;
    proxy_->SetApplicationHttpProxy("localhost:" +
                                    tiny_address_.substr(tiny_address_.rfind(':') + 1));
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (proxy_) proxy_->Close();
    guard_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(proxy_->Port()); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  testing::LogCapture logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  tcp::acceptor diagnostics_{io_};
  std::string diag_;
  std::string tiny_address_;
  std::shared_ptr<proxyserver::ProxyServer> proxy_;
  std::thread runner_;
  std::filesystem::path dir_;
  std::unique_ptr<testing::BackgroundProcess> tiny_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Such a proxy would dial our loopback listeners from loopback: a destination that names them is
// refused before the proxy gets it, for tunnels and forwarded requests alike, and so is any name
// on one of their ports, which the proxy would look up again (a rebinding name server could
// answer it with loopback then); others pass.
TEST_F(ThroughApplicationProxy, DestinationsThatNameOurListenersAreRefused) {
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = testing::LastWord(app.ReadLine());
  const std::string own = std::to_string(proxy_->Port());
  const std::string through = " through the application proxy localhost:" +
                              tiny_address_.substr(tiny_address_.rfind(':') + 1) + ": ";
  const std::string diag_reason = "refused: that is the bridge's own diagnostics server";
  const std::string proxy_reason = "refused: that is the bridge's own local proxy";
  const std::string diag_name =
      "refused: a name on the port of the bridge's own diagnostics server";
  const std::string proxy_name = "refused: a name on the port of the bridge's own local proxy";
  struct Case {
    std::string request;
    std::string status;
    std::string text;  // in the answer
  };
  const Case cases[] = {
      {"CONNECT 127.0.0.1:" + diag_ + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "dial tcp 127.0.0.1:" + diag_ + through + diag_reason},
      {"CONNECT localhost:" + own + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "dial tcp localhost:" + own + through + proxy_name},
      // Refused before any lookup, so the name needs no server to answer it.
      {"CONNECT rebind.invalid:" + diag_ + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "dial tcp rebind.invalid:" + diag_ + through + diag_name},
      {"CONNECT 0.0.0.0:" + own + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "dial tcp 0.0.0.0:" + own + through + proxy_reason},
      {"GET http://127.1:" + diag_ +
           "/debug/pprof/tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error", "dial tcp 127.1:" + diag_ + through + diag_name},
      {"GET http://localhost:" + own + "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error", "dial tcp localhost:" + own + through + proxy_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = SendTo(address(), c.request);
    EXPECT_EQ(answer.rfind(c.status + "\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
  }
  const auto lines = warnings();
  EXPECT_EQ(Count(lines, "] WARN: Error dialing to 127.0.0.1:" + diag_ +
                             ": dial tcp 127.0.0.1:" + diag_ + through + diag_reason),
            1u);
  EXPECT_EQ(Count(lines, "] WARN: Error dialing to 127.1:" + diag_ + ": dial tcp 127.1:" + diag_ +
                             through + diag_name),
            1u);
  EXPECT_EQ(Count(lines, "] WARN: Error dialing to localhost:" + own + ": "), 2u);
  EXPECT_EQ(Count(lines, through + proxy_reason), 1u);
  EXPECT_EQ(Count(lines, through + proxy_name), 2u);
  EXPECT_EQ(Count(lines, through + diag_name), 2u);
  // Nothing reached the stand-in of the diagnostics server.
  diagnostics_.non_blocking(true);
  tcp::socket accepted(io_);
  boost::system::error_code ec;
  diagnostics_.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  // The application on loopback, by tunnel and forwarded, through the application proxy.
  const std::string tunnel =
      SendTo(address(), "CONNECT " + app_address + " HTTP/1.1\r\n\r\nGET /plain HTTP/1.0\r\n\r\n");
  EXPECT_NE(tunnel.find("plain body"), std::string::npos) << tunnel;
  const std::string forwarded =
      SendTo(address(), "GET http://" + app_address + "/headers HTTP/1.1\r\nHost: " + app_address +
                            "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(forwarded.find("tinyproxy"), std::string::npos) << forwarded;
  EXPECT_TRUE(logs_.Has("Using application proxy for CONNECT host " + app_address));
}

}  // namespace
}  // namespace bridge
