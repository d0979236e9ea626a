/*
 * Exercises the connectivity checker, the proxy discovery and the pattern matcher. The checker
 * tests connect to listeners on loopback, gather the output through the callback and compare it
 * with text built by the line helpers. Environment lookups are replaced by a function supplied in
 * each test, so the machine's own proxy variables cannot change a result. Two tests run a fake
 * proxy on a second thread, because CheckConnectivity keeps the calling thread until its report is
 * complete.
 */
#include "client_check/checker.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace bridge::client_check {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kRule = std::string(55, '-') + "\n";
// Expected directly after the failure line when the bridge port refuses. Adjacent literals are
// joined, so only the \n escapes break lines in the output.
const std::string kTandrelHint =
    "\xE2\x81\x89\xEF\xB8\x8F Cannot connect to Tandrel are you using a proxy?\nThe bridge client "
    "supports socks 5 "
    "proxy to connect to Tandrel.\nTo specify a socks proxy use the --outbound-socks-proxy flag in "
    "the bridge "
    "client.\n\n";
std::string InfoLine(const std::string& s) {
  return "\n\xE2\x84\xB9\xEF\xB8\x8F  " + s + "\n";
}
std::string FailLine(const std::string& s) {
  return "\xF0\x9F\x9B\x91 " + s + "\n";
}
std::string OkLine(const std::string& s) {
  return "\xF0\x9F\x91\x8D " + s + "\n";
}

// A listener that accepts and keeps connections, and a port where nothing listens.
struct Ports {
  // Must stay declared before the acceptor: members are initialised in this order, and the
  // acceptor is built on it.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes connections from the listen
  // backlog, so clients connect although no test calls accept on it.
  tcp::acceptor open{io, {asio::ip::make_address("127.0.0.1"), 0}};
  int closed;
  Ports() {
    // Binding learns a port number that was free; the acceptor closes when the constructor ends,
    // and later connections to that number are refused.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  std::string open_port() const { return std::to_string(open.local_endpoint().port()); }
};

// Runs one check and returns its whole output. With the default empty map, each environment lookup
// finds nothing.
std::string Report(const config::ClientOptions& options, const std::string& sut,
                   std::map<std::string, std::string> env = {}) {
  std::string out;
  CheckSettings settings;
  settings.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  CheckConnectivity(
      options, sut, [&](std::string_view s) { out += s; }, settings);
  return out;
}

TEST(Checker, ReportPaths) {
  Ports ports;
  config::ClientOptions o;
  o.TandrelBridgeEndpoint = "a:1;b:2";
  // The second colon makes the address invalid. Comparing the entire text also shows that the
  // report stops there, with no DNS or connection step.
  EXPECT_EQ(
      Report(o, ""),
      "Tandrel Connectivity Checker\n" + kRule +
          InfoLine("Invalid bridge server address: address a:1;b:2: too many colons in address"));

  o.TandrelBridgeEndpoint = "127.0.0.1:" + std::to_string(ports.closed);
  std::string head =
      "Tandrel Connectivity Checker\n" + kRule + InfoLine("Checking DNS Resolution to Tandrel") +
      OkLine("Found IP for 127.0.0.1 => 127.0.0.1") + kRule +
      InfoLine("Checking Connectivity to Tandrel") +
      FailLine("Could not connect to 127.0.0.1 on port " + std::to_string(ports.closed)) +
      kTandrelHint;
  // A bridge that cannot be reached does not end the report: the SUT section still follows. The
  // empty URL leaves its heading ending in a space.
  EXPECT_EQ(Report(o, ""), head + kRule + InfoLine("Checking connectivity to the SUT at ") +
                               FailLine("Invalid URL for the application under test"));

  o.TandrelBridgeEndpoint = "127.0.0.1:" + ports.open_port();
  std::string sut = "http://127.0.0.1:" + ports.open_port() + "/app";
  // The proxy value has no port, so the expected note below shows 8443 filled in.
  std::string report = Report(o, sut, {{"HTTP_PROXY", "corp-proxy.example"}});
  EXPECT_NE(report.find(OkLine("Connected to 127.0.0.1 on port " + ports.open_port())),
            std::string::npos);
  // The bridge and the SUT share one port here, so the search above could be met by either one's
  // line. Pinning the end of the report shows that the SUT was reached and that the proxy note
  // comes last.
  const std::string tail =
      OkLine("Connected to 127.0.0.1 on port " + ports.open_port()) +
      InfoLine(
          "Your operating system appears to be configured to use the proxy server "
          "corp-proxy.example:8443 for " +
          sut);
  // Without this, a short report would make the unsigned subtraction below wrap around and substr
  // throw.
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

  // A proxy option written with a scheme is refused, while the bare host:port form used next is
  // accepted.
  o.ApplicationHttpProxy = "http://proxy:3128";
  EXPECT_NE(Report(o, sut).find(InfoLine(
                "Invalid URL for application; must be in the form http[s]://hostname[:port]/")),
            std::string::npos);
  // The proxy is reachable now, so the check gets as far as the request and fails on the empty
  // URL, quoted as "".
  o.ApplicationHttpProxy = "127.0.0.1:" + ports.open_port();
  std::string no_sut = Report(o, "");
  EXPECT_NE(no_sut.find(FailLine("Failed to make request to SUT through proxy: Get \"\": "
                                 "unsupported protocol scheme \"\"")),
            std::string::npos)
      << no_sut;
}

// A 502 from the proxy still counts as success: what matters is that an answer arrived, not its
// status.
TEST(Checker, AnyAnswerOfTheProxyCounts) {
  asio::io_context io;
  tcp::acceptor fake(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string request;
  std::thread proxy([&] {
    // The reachability checks connect and leave; the GET comes on a later connection.
    for (;;) {
      tcp::socket s = fake.accept();
      asio::streambuf in;
      boost::system::error_code ec;
      // A connection closed without a full request head sets ec, and the loop goes on to the next
      // one.
      asio::read_until(s, in, "\r\n\r\n", ec);
      if (ec) continue;
      request.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      asio::write(
          s, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")));
      return;
    }
  });
  config::ClientOptions o;
  o.TandrelBridgeEndpoint = "127.0.0.1:" + std::to_string(fake.local_endpoint().port());
  o.ApplicationHttpProxy = "127.0.0.1:" + std::to_string(fake.local_endpoint().port());
  std::string report = Report(o, "http://app.internal:8080/x");
  // The proxy thread writes request, so it may be read only after the join.
  proxy.join();
  // The full URL in the request line shows that the GET was addressed to a proxy and not sent to
  // the application's own host.
  EXPECT_EQ(request.rfind("GET http://app.internal:8080/x HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(report.find(OkLine("Successfully sent request to URL http://app.internal:8080/x")),
            std::string::npos)
      << report;
}

TEST(Checker, ASilentProxyIsAFailureWithinTheLimit) {
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps accepted sockets open. If they were destroyed, the checker would see a closed connection
  // instead of running into its time limit.
  std::vector<tcp::socket> held;
  std::atomic<bool> stop{false};
  std::thread proxy([&] {
    // A blocking accept would never look at stop again, and the join below would hang.
    silent.non_blocking(true);
    while (!stop) {
      boost::system::error_code ec;
      tcp::socket s = silent.accept(ec);
      if (!ec) held.push_back(std::move(s));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  config::ClientOptions o;
  o.TandrelBridgeEndpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  o.ApplicationHttpProxy = o.TandrelBridgeEndpoint;
  CheckSettings settings;
  settings.request_timeout = std::chrono::milliseconds(200);
  settings.getenv = [](const std::string&) { return std::optional<std::string>(); };
  std::string report;
  auto start = std::chrono::steady_clock::now();
  CheckConnectivity(
      o, "http://app.internal/x", [&](std::string_view s) { report += s; }, settings);
  stop = true;
  proxy.join();
  // The bound is far above the 200 ms limit to allow for slow machines, yet still catches a
  // request that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(report.find(FailLine(
                "Failed to make request to SUT through proxy: Get \"http://app.internal/x\": "
                "request timed out after 200ms")),
            std::string::npos)
      << report;
}

TEST(ProxyDiscovery, EnvironmentRules) {
  using Env = std::map<std::string, std::string>;
  auto discover = [](const std::string& url, Env env) {
    return DiscoverSystemProxy(url, [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
  };
  struct Case {
    std::string url;
    Env env;
    std::string expected;  // "host:port" or empty for none
  };
  // Row 2 trims the spaces and adds port 8443, and row 3 drops the scheme to give p:3128. A
  // NO_PROXY entry of example.com covers app.example.com too, with or without a leading dot,
  // whereas *.org leaves the proxy in force. In the last row both spellings of the proxy variable
  // are set, and the exemption for h still wins.
  const Case cases[] = {
      {"http://app.example.com/", {}, ""},
      {"http://app.example.com/", {{"HTTP_PROXY", " proxy.corp "}}, "proxy.corp:8443"},
      {"http://app.example.com/", {{"http_proxy", "http://p:3128"}}, "p:3128"},
      {"http://app.example.com/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"http://example.com/", {{"HTTP_PROXY", "p:1"}, {"no_proxy", "x.org, example.com"}}, ""},
      {"http://app.example.com/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, ""},
      {"http://app.example.com/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.org"}}, "p:1"},
      {"http://localhost:8080/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "<local>"}}, ""},
      {"http://127.0.0.1/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "<local>"}}, ""},
      {"app.example.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[bad, example.com"}}, "p:1"},
      {"http://h/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "h"}, {"http_proxy", "q:2"}}, ""},
  };
  for (const auto& c : cases) {
    auto p = discover(c.url, c.env);
    // No proxy becomes an empty string, so one comparison covers both outcomes.
    std::string got = p ? p->host + ":" + std::to_string(p->port) : "";
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

// The result has three states: match, no match, and nullopt for a malformed pattern.
TEST(ShellMatch, Patterns) {
  EXPECT_EQ(ShellMatch("*.example.com", "a.example.com"), true);
  EXPECT_EQ(ShellMatch("*.example.com", "example.com"), false);
  EXPECT_EQ(ShellMatch("ex?mple.c[a-z]m", "example.com"), true);
  EXPECT_EQ(ShellMatch("[^a]*", "abc"), false);
  EXPECT_EQ(ShellMatch("[", "a"), std::nullopt);
  // The text is used up before the bracket is reached, yet the unclosed bracket is still reported
  // as malformed.
  EXPECT_EQ(ShellMatch("a[", "a"), std::nullopt);
}

}  // namespace
}  // namespace bridge::client_check
