// The local proxy as the far end of a relayed stream sees it: curl and raw clients against the
// proxy, the Go stand-in's pages as applications, tinyproxy as the application proxy.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "proxyserver/proxy.hpp"
#include "support/async.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "util/net/http_connect_dialer.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge::proxyserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

const std::string kStandin = STANDIN_BINARY;

// The proxy on its own thread, with its warnings and its context's log lines kept.
class RunningProxy {
 public:
  explicit RunningProxy(std::function<void(ProxyServer&)> configure = nullptr,
                        ProxySettings settings = {}, int threads = 1) {
    settings.warnings = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(line);
    };
    // The program's table has the http scheme; so has this one.
    util::http_connect::RegisterHttpProxyDialer(settings.dialers);
    auto setup = ProxyServer::SetupHttpProxy(io_, logs_.context(log::Level::Debug), settings);
    server_ = setup.server;
    if (configure) configure(*server_);
    for (int i = 0; i < threads; ++i)
      runners_.emplace_back([this] { io_.run(); });
  }
  ~RunningProxy() {
    server_->Close();
    guard_.reset();
    io_.stop();
    for (auto& runner : runners_)
      runner.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  ProxyServer& server() { return *server_; }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  testing::LogCapture logs_;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::shared_ptr<ProxyServer> server_;
  std::vector<std::thread> runners_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

struct App {
  testing::BackgroundProcess process;
  std::string address;
  explicit App(std::vector<std::string> extra = {})
      : process(kStandin, [&] {
          std::vector<std::string> args{"app"};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    auto line = process.ReadLine();
    address = line ? line->substr(10) : "";
  }
  std::string url(const std::string& path) const { return "http://" + address + path; }
};

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "--max-time", "20"});
  return testing::RunProcess("/usr/bin/curl", args);
}

// Sends raw bytes to the proxy and returns what comes back until the connection closes or
// `until` appears.
std::string Raw(const std::string& proxy, const std::string& request, const std::string& until = "",
                bool hang_up = false) {
  asio::io_context io;
  tcp::socket s(io);
  auto colon = proxy.rfind(':');
  s.connect({asio::ip::make_address(proxy.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(proxy.substr(colon + 1)))});
  // A proxy may answer and close before the whole request is written; its answer still counts.
  boost::system::error_code write_ec;
  asio::write(s, asio::buffer(request), write_ec);
  if (hang_up) s.shutdown(tcp::socket::shutdown_send, write_ec);
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec || (!until.empty() && out.find(until) != std::string::npos)) break;
  }
  return out;
}

TEST(Proxy, NonProxyRequestsGet500) {
  RunningProxy proxy;
  auto r = Curl({"-i", "http://" + proxy.address() + "/"});
  EXPECT_NE(r.out.find("HTTP/1.1 500 Internal Server Error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\nThis is a proxy server. Does not respond to non-proxy requests.\n"),
            std::string::npos);
}

TEST(Proxy, ForwardsAbsoluteFormByTcpAndUnixSocket) {
  RunningProxy proxy;
  App app;
  auto tcp_r = Curl({"-x", "http://" + proxy.address(), app.url("/plain"), app.url("/plain"), "-w",
                     " %{num_connects}"});
  EXPECT_EQ(tcp_r.out, "plain body 1plain body 0") << tcp_r.err;  // two requests, one connection
  auto unix_r = Curl({"--unix-socket", proxy.server().Socket(), "--request-target",
                      app.url("/plain"), app.url("/plain")});
  EXPECT_EQ(unix_r.out, "plain body") << unix_r.err;
  auto v10 = Curl({"-0", "-x", "http://" + proxy.address(), app.url("/chunked")});
  EXPECT_EQ(v10.out, "part0;part1;part2;") << v10.err;
}

TEST(Proxy, HeadersAndTransparentGzip) {
  RunningProxy proxy;
  App app;
  auto headers =
      Curl({"-x", "http://" + proxy.address(), "-H", "Proxy-Authorization: Basic eDp5", "-H",
            "Accept-Encoding: br", "-H", "Connection: keep-alive", app.url("/headers")});
  auto seen = boost::json::parse(headers.out).as_object();
  EXPECT_FALSE(seen.contains("Proxy-Authorization"));
  EXPECT_EQ(seen.at("Accept-Encoding").as_string(), "gzip");  // ours, not the client's
  EXPECT_FALSE(seen.contains("Connection"));
  EXPECT_EQ(seen.at("URI").as_string(), "/headers");

  auto gz = Curl({"-i", "-x", "http://" + proxy.address(), app.url("/gzip")});
  EXPECT_EQ(gz.out.find("Content-Encoding"), std::string::npos) << gz.out;
  EXPECT_NE(gz.out.find("compressible text compressible text"), std::string::npos);

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-I"}, std::vector<std::string>{"-r", "0-10"}}) {
    std::vector<std::string> args{"-x", "http://" + proxy.address()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(app.url("/headers"));
    auto r = Curl(args);
    EXPECT_EQ(r.out.find("\"Accept-Encoding\""), std::string::npos) << r.out;
  }
}

TEST(Proxy, TrailersEventsAndWebSockets) {
  RunningProxy proxy;
  App app;
  std::string full =
      Raw(proxy.address(), "GET " + app.url("/chunked") + " HTTP/1.1\r\nHost: " + app.address +
                               "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(full.find("Trailer: X-Checksum\r\n"), std::string::npos) << full;
  EXPECT_NE(full.find("0\r\nX-Checksum: abc123\r\n\r\n"), std::string::npos) << full;

  // Events arrive one by one, not at the end.
  asio::io_context io;
  tcp::socket s(io);
  auto colon = proxy.address().rfind(':');
  s.connect({asio::ip::make_address("127.0.0.1"),
             static_cast<unsigned short>(std::stoi(proxy.address().substr(colon + 1)))});
  asio::write(s, asio::buffer("GET " + app.url("/events") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  asio::streambuf sb;
  auto start = std::chrono::steady_clock::now();
  asio::read_until(s, sb, "event 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // A WebSocket handshake keeps "Connection" and the upgraded connection is relayed.
  tcp::socket ws(io);
  ws.connect(s.remote_endpoint());
  asio::write(
      ws,
      asio::buffer("GET " + app.url("/ws") + " HTTP/1.1\r\nHost: " + app.address +
                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  asio::streambuf handshake;
  asio::read_until(ws, handshake, "\r\n\r\n");
  std::string head(asio::buffers_begin(handshake.data()), asio::buffers_end(handshake.data()));
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // A masked text frame "hi" (mask 0).
  const char frame[] = {'\x81', '\x82', 0, 0, 0, 0, 'h', 'i'};
  asio::write(ws, asio::buffer(frame, sizeof frame));
  std::string reply;
  char b[64];
  while (reply.size() < 2 + 8) {
    std::size_t n = ws.read_some(asio::buffer(b));
    reply.append(b, n);
  }
  EXPECT_NE(reply.find("echo: hi"), std::string::npos);
}

TEST(Proxy, ConnectTunnels) {
  RunningProxy proxy;
  App app;
  auto tunnel = Curl({"-p", "-x", "http://" + proxy.address(), app.url("/plain")});
  EXPECT_EQ(tunnel.out, "plain body") << tunnel.err;
  auto tunnel10 = Curl({"-p", "--proxy1.0", proxy.address(), app.url("/plain")});
  EXPECT_EQ(tunnel10.out, "plain body") << tunnel10.err;

  std::string v10 =
      Raw(proxy.address(), "CONNECT " + app.address + " HTTP/1.0\r\n\r\n", "\r\n\r\n");
  EXPECT_EQ(v10, "HTTP/1.0 200 Connection established\r\n\r\n");
  std::string v11 =
      Raw(proxy.address(), "CONNECT " + app.address + " HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n");
  EXPECT_EQ(v11, "HTTP/1.1 200 Connection established\r\n\r\n");

  // Bytes right after the CONNECT head go through, and the destination's end is passed on.
  std::string through = Raw(
      proxy.address(), "CONNECT " + app.address + " HTTP/1.1\r\n\r\nGET /plain HTTP/1.0\r\n\r\n");
  EXPECT_NE(through.find("plain body"), std::string::npos) << through;

  testing::ClosedPort closed_port;
  const std::string closed = closed_port.address();
  std::string refused = Raw(proxy.address(), "CONNECT " + closed + " HTTP/1.1\r\n\r\n");
  std::string text = "dial tcp " + closed + ": connect: connection refused";
  EXPECT_EQ(refused, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text);
  Raw(proxy.address(), "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n");
  auto warnings = proxy.warnings();
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("] WARN: Error dialing to " + closed + ": " + text), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("Error dialing to 127.0.0.1:80: "), std::string::npos) << warnings[1];
  EXPECT_EQ(warnings[0][20], '[');
}

TEST(Proxy, BadRequestsGetAnAnswerOrACleanClose) {
  RunningProxy proxy;
  EXPECT_EQ(Raw(proxy.address(), "garbage\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
  // Past the 1 MiB limit by less than what the proxy drains before it closes, so that the close
  // is not a reset that could discard the answer.
  std::string huge =
      "GET http://x/ HTTP/1.1\r\nX: " + std::string((1 << 20) + 65536, 'a') + "\r\n\r\n";
  EXPECT_EQ(Raw(proxy.address(), huge).rfind("HTTP/1.1 431", 0), 0u);
  EXPECT_EQ(Raw(proxy.address(),
                "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("HTTP/1.1 500 Internal Server Error"),
            0u);
  Raw(proxy.address(), "GET http://x/ HTT", "", true);  // the client leaves half-way
  auto ok = Raw(proxy.address(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("This is a proxy server."), std::string::npos);
}

TEST(Proxy, HttpsThroughTheTransportWithATestAuthority) {
  auto dir = std::filesystem::temp_directory_path() / ("proxy-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(testing::RunProcess(kStandin, {"gencert", "-dir", dir.string()}).status, 0);
  App app({"-cert", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()});
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  // An absolute-form request for an https URL: the proxy's own transport speaks TLS.
  const std::string request = "GET https://" + app.address +
                              "/plain HTTP/1.1\r\nHost: " + app.address +
                              "\r\nConnection: close\r\n\r\n";
  {
    RunningProxy proxy;
    std::string r = Raw(proxy.address(), request);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
    EXPECT_NE(r.find("\r\n\r\nplain body"), std::string::npos) << r;
  }
  ::unsetenv("SSL_CERT_FILE");
  {
    RunningProxy proxy;  // without the test authority the certificate does not verify
    std::string r = Raw(proxy.address(), request);
    EXPECT_EQ(r.rfind("HTTP/1.1 500", 0), 0u) << r;
    EXPECT_NE(r.find("certificate verify failed"), std::string::npos) << r;
  }
  std::filesystem::remove_all(dir);
}

TEST(Proxy, RoutingThroughTheApplicationProxyWithOverrides) {
  App app;
  auto dir = std::filesystem::temp_directory_path() / ("tinyproxy-r-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto tiny = testing::StartTinyproxy(dir.string());
  const int tiny_port = tiny.port;
  const std::string app_port = app.address.substr(app.address.rfind(':') + 1);
  RunningProxy proxy([&](ProxyServer& p) {
    p.SetHostOverrides({{"app.test", "127.0.0.1"}});
    p.SetApplicationHttpProxy("127.0.0.1:" + std::to_string(tiny_port));
    ASSERT_FALSE(p.SetBypass({"^bypass\\.test:"}));
  });
  // Through the application proxy: tinyproxy adds its Via field.
  auto via = Curl({"-x", "http://" + proxy.address(), app.url("/headers")});
  EXPECT_NE(via.out.find("tinyproxy"), std::string::npos) << via.out;
  // An overridden host goes direct to the override address, port kept.
  auto over = Curl({"-x", "http://" + proxy.address(), "http://app.test:" + app_port + "/headers"});
  EXPECT_EQ(over.out.find("tinyproxy"), std::string::npos) << over.out;
  EXPECT_NE(over.out.find("\"Host\":\"app.test:" + app_port + "\""), std::string::npos) << over.out;
  // CONNECT through the application proxy.
  auto tunnel = Curl({"-p", "-x", "http://" + proxy.address(), app.url("/plain")});
  EXPECT_EQ(tunnel.out, "plain body") << tunnel.err;
  EXPECT_TRUE(proxy.logs_.Has("Using application proxy for CONNECT host " + app.address));
  EXPECT_TRUE(proxy.logs_.Has("Dialing addr app.test:" + app_port + " as 127.0.0.1:" + app_port));
  std::filesystem::remove_all(dir);
}

TEST(Proxy, StopClosesListenersAndRemovesTheSocket) {
  std::string path;
  std::string address;
  {
    RunningProxy proxy;
    path = proxy.server().Socket();
    address = proxy.address();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.rfind("/tmp/bridge.", 0), 0u);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto r = Curl({"-x", "http://" + address, "http://127.0.0.1:1/"});
  EXPECT_NE(r.status, 0);
}

// Request bodies with a length arrive whole upstream, and a body that looks like a request is
// never taken for one.
TEST(Proxy, RequestBodiesWithALengthArriveWhole) {
  RunningProxy proxy;
  App app;
  const auto dir =
      std::filesystem::temp_directory_path() / ("proxy-body-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string body(12813, 'b');
  std::ofstream(dir / "body", std::ios::binary) << body;
  auto r = Curl({"-x", "http://" + proxy.address(), "--data-binary", "@" + (dir / "body").string(),
                 app.url("/sha256")});
  EXPECT_EQ(r.out.substr(0, 6), "12813 ") << r.out << r.err;
  const std::string smuggled = "GET " + app.url("/plain") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer =
      Raw(proxy.address(),
          "POST " + app.url("/sha256") + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(smuggled.size()) + "\r\nConnection: close\r\n\r\n" + smuggled);
  EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(smuggled.size()) + " "), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("plain body"), std::string::npos) << answer;
  std::filesystem::remove_all(dir);
}

// Interim responses reach the client and the final one follows; Expect: 100-continue uploads
// do not wait for a time-out.
TEST(Proxy, InterimResponsesAndExpectContinue) {
  RunningProxy proxy;
  App app;
  std::string both = Raw(proxy.address(),
                         "GET " + app.url("/early-hints") + " HTTP/1.1\r\nHost: x\r\n\r\nGET " +
                             app.url("/plain") + " HTTP/1.1\r\nHost: x\r\n\r\n",
                         "plain body");
  auto hints = both.find("HTTP/1.1 103 Early Hints\r\n");
  auto final_answer = both.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(hints, std::string::npos) << both;
  EXPECT_NE(both.find("Link: </style.css>; rel=preload"), std::string::npos) << both;
  ASSERT_NE(final_answer, std::string::npos) << both;
  EXPECT_LT(hints, final_answer);
  EXPECT_NE(both.find("final"), std::string::npos);
  EXPECT_GT(both.find("plain body"), both.find("final"));  // the second request's own answer

  const auto dir =
      std::filesystem::temp_directory_path() / ("proxy-expect-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "body", std::ios::binary) << std::string(100000, 'e');
  auto start = std::chrono::steady_clock::now();
  auto r =
      Curl({"-x", "http://" + proxy.address(), "-H", "Expect: 100-continue", "--expect100-timeout",
            "5", "--data-binary", "@" + (dir / "body").string(), app.url("/sha256")});
  EXPECT_EQ(r.out.substr(0, 7), "100000 ") << r.out << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  std::filesystem::remove_all(dir);
}

// Upgraded connections give their place in the per-host limit back when they end.
TEST(Proxy, WebSocketUpgradesGiveTheirSlotBack) {
  ProxySettings settings;
  settings.transport.max_conns_per_host = 2;
  RunningProxy proxy(nullptr, settings);
  App app;
  for (int i = 0; i < 3; ++i) {
    std::string head =
        Raw(proxy.address(),
            "GET " + app.url("/ws") + " HTTP/1.1\r\nHost: " + app.address +
                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
            "\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Curl({"-x", "http://" + proxy.address(), app.url("/plain")}).out, "plain body");
}

// An empty decoded body is framed; several gzip members are all decoded; a coding that does
// not end in chunked is refused.
TEST(Proxy, FramingOfDecodedAndOddlyCodedBodies) {
  RunningProxy proxy;
  App app;
  auto start = std::chrono::steady_clock::now();
  std::string empty =
      Raw(proxy.address(), "GET " + app.url("/empty-gzip") + " HTTP/1.1\r\nHost: x\r\n\r\n",
          "\r\n\r\n");
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos) << empty;
  EXPECT_EQ(
      Curl({"-x", "http://" + proxy.address(), app.url("/empty-gzip"), app.url("/plain")}).out,
      "plain body");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Curl({"-x", "http://" + proxy.address(), app.url("/gzip2")}).out,
            "first member, second member");
  std::string refused = Raw(
      proxy.address(), "POST " + app.url("/sha256") +
                           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                           "5\r\nhello\r\n0\r\n\r\nGET " +
                           app.url("/plain") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
  EXPECT_EQ(refused.find("plain body"), std::string::npos) << refused;
  // HTTP/1.0 knows no transfer codings: such a message's framing is faulty.
  std::string old_coded =
      Raw(proxy.address(), "POST " + app.url("/sha256") +
                               " HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET " +
                               app.url("/plain") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(old_coded.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << old_coded;
  EXPECT_EQ(old_coded.find("plain body"), std::string::npos) << old_coded;

  // A body coded as "gzip, chunked" keeps its gzip coding on the way upstream.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string received;
  std::thread upstream([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(received), "\r\n0\r\n\r\n", ec);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
  });
  const std::string target =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/coded";
  std::string coded = Raw(proxy.address(),
                          "POST " + target +
                              " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                              "4\r\n\x1f\x8b\x08\x08\r\n0\r\n\r\n",
                          "ok");
  upstream.join();
  EXPECT_NE(coded.find("\r\n\r\nok"), std::string::npos) << coded;
  EXPECT_NE(received.find("\r\nTransfer-Encoding: gzip, chunked\r\n"), std::string::npos)
      << received;
  EXPECT_NE(received.find("\r\n\r\n4\r\n\x1f\x8b\x08\x08\r\n0\r\n\r\n"), std::string::npos)
      << received;
}

// An idle upstream connection that its server closes is closed by the proxy in the background,
// not left in CLOSE-WAIT until the next request.
TEST(Proxy, IdleConnectionsClosedByTheirServerGoWithoutANewRequest) {
  ProxySettings settings;
  settings.transport.idle_check_interval = 100ms;
  RunningProxy proxy(nullptr, settings);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  boost::system::error_code end;
  ssize_t got = -1;
  std::chrono::steady_clock::duration closed_after{};
  std::thread upstream([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::string request;
    asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", end);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                end);
    std::this_thread::sleep_for(100ms);
    s.shutdown(tcp::socket::shutdown_send, end);
    const auto start = std::chrono::steady_clock::now();
    // A plain recv with a time limit: asio's blocking read would wait on past it.
    timeval limit{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    got = ::recv(s.native_handle(), &c, 1, 0);
    closed_after = std::chrono::steady_clock::now() - start;
  });
  const std::string target =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  std::string answer =
      Raw(proxy.address(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\nok");
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
  upstream.join();
  EXPECT_EQ(got, 0) << "the proxy kept the connection";
  EXPECT_LT(closed_after, 2s);
}

// A client that gives up while the upstream is silent ends its upstream request: the upstream
// connection closes and its place in the per-host limit goes to the next request.
TEST(Proxy, AClientThatGivesUpEndsItsUpstreamRequest) {
  asio::io_context backend_io;
  tcp::acceptor acceptor(backend_io, {asio::ip::make_address("127.0.0.1"), 0});
  int hung_up = 0;
  std::function<void()> accept_one = [&] {
    auto s = std::make_shared<tcp::socket>(backend_io);
    acceptor.async_accept(*s, [&, s](boost::system::error_code ec) {
      if (ec) return;
      accept_one();
      // Never answers; counts the proxy hanging up.
      auto buf = std::make_shared<std::array<char, 4096>>();
      auto drain = std::make_shared<std::function<void()>>();
      *drain = [s, buf, drain, &hung_up] {
        s->async_read_some(asio::buffer(*buf),
                           [s, buf, drain, &hung_up](boost::system::error_code e, std::size_t) {
                             if (e) {
                               ++hung_up;
                               *drain = nullptr;
                               return;
                             }
                             (*drain)();
                           });
      };
      (*drain)();
    });
  };
  accept_one();
  std::thread backend([&] { backend_io.run_for(8s); });
  ProxySettings settings;
  settings.transport.max_conns_per_host = 1;
  {
    RunningProxy proxy(nullptr, settings);
    const std::string url = "http://" + util::FormatEndpoint(acceptor.local_endpoint()) + "/";
    for (int i = 0; i < 2; ++i) {
      auto r = testing::RunProcess(
          "/usr/bin/curl", {"-s", "--max-time", "1", "-x", "http://" + proxy.address(), url});
      EXPECT_EQ(r.status, 28) << r.err;  // curl's time-out
    }
    std::this_thread::sleep_for(500ms);
  }
  backend_io.stop();
  backend.join();
  EXPECT_EQ(hung_up, 2);
}

// A tunnel to ":port" goes to this machine, as Go's dialer takes it.
TEST(Proxy, ConnectWithoutAHostReachesThisMachine) {
  RunningProxy proxy;
  App app;
  const std::string port = app.address.substr(app.address.rfind(':'));
  std::string through =
      Raw(proxy.address(), "CONNECT " + port + " HTTP/1.1\r\n\r\nGET /plain HTTP/1.0\r\n\r\n");
  EXPECT_NE(through.find("plain body"), std::string::npos) << through;
}

}  // namespace
}  // namespace bridge::proxyserver

namespace bridge::proxyserver {
namespace {

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(Proxy, ClientsThatDisappearLeaveNothingBehind) {
  App app;
  const std::size_t before = OpenDescriptors();
  {
    RunningProxy proxy;
    auto port = static_cast<unsigned short>(proxy.server().Port());
    // One request first, so that the transport holds its idle upstream connection.
    EXPECT_EQ(Curl({"-x", "http://" + proxy.address(), app.url("/plain")}).out, "plain body");
    asio::io_context io;
    {
      // The reactor of `io` opens its descriptors with the first socket; count them in.
      tcp::socket warm(io);
      warm.open(tcp::v4());
    }
    const std::size_t serving = OpenDescriptors();
    for (int i = 0; i < 5; ++i) {
      // Leaves during a streamed response.
      tcp::socket events(io);
      events.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(events,
                  asio::buffer("GET " + app.url("/events") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      asio::streambuf sb;
      asio::read_until(events, sb, "event 0");
      events.close();
      // Leaves in the middle of a tunnel.
      tcp::socket tunnel(io);
      tunnel.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(tunnel, asio::buffer("CONNECT " + app.address +
                                       " HTTP/1.1\r\n\r\nGET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
      asio::streambuf tb;
      asio::read_until(tunnel, tb, "event 0");
      tunnel.close();
      // Leaves during an upload.
      tcp::socket upload(io);
      upload.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(upload, asio::buffer("POST " + app.url("/sha256") +
                                       " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                                       std::string(1000, 'u')));
      upload.close();
      // Leaves half-way through a request head.
      tcp::socket partial(io);
      partial.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(partial, asio::buffer(std::string("GET http://x/ HTTP/1.1\r\nHo")));
      partial.close();
    }
    // Other connections are not disturbed meanwhile.
    auto r = Curl({"-x", "http://" + proxy.address(), app.url("/plain")});
    EXPECT_EQ(r.out, "plain body");
    std::this_thread::sleep_for(1500ms);  // the event streams notice on their next write
    // Not one connection of the departed clients is still open, on either side. (Fewer is
    // possible: the idle upstream connection counted above may have been used and closed.)
    EXPECT_LE(OpenDescriptors(), serving);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(OpenDescriptors(), before);
}

// A chunk line or trailer without end is cut off at the head's limit, not held whole, and
// refused with 400.
TEST(Proxy, EndlessChunkLinesAndTrailersAreCutOff) {
  RunningProxy proxy;
  App app;
  const std::string head =
      "POST " + app.url("/sha256") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string endless : {"5\r\nhello\r\n1;ext=", "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(endless);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy.server().Port())});
    timeval limit{5, 0};  // a proxy that stops reading without closing fails the test
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The answer is read while the body is still being sent, before the close resets it.
    std::string answer;
    std::thread reader([&] {
      boost::system::error_code rec;
      asio::read(s, asio::dynamic_buffer(answer), rec);
    });
    asio::write(s, asio::buffer(head + endless));
    const std::string block(1 << 20, 'a');
    std::size_t sent = 0;
    boost::system::error_code ec;
    while (!ec && sent < (64u << 20))
      sent += asio::write(s, asio::buffer(block), ec);
    EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
        << ec.message();
    EXPECT_LT(sent, 16u << 20);
    s.shutdown(tcp::socket::shutdown_both, ec);
    reader.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  }
}

// Fields past 64 KiB are forwarded; heads past the limits (1 MiB of request, 10 MiB of
// response) end in a status and a warning. A transfer beside them is not disturbed.
TEST(Proxy, LargeHeadsAreForwardedAndOversizedOnesRefusedBesideAnOrdinaryTransfer) {
  RunningProxy proxy(nullptr, {}, 2);
  App app;
  // An upstream whose answer has 11 MiB of fields.
  asio::io_context up_io;
  tcp::acceptor acceptor(up_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string upstream = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::thread up([&] {
    tcp::socket s(up_io);
    acceptor.accept(s);
    std::string head;
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    std::string answer = "HTTP/1.1 200 OK\r\n";
    const std::string field = "X-Big: " + std::string(100 << 10, 'b') + "\r\n";
    while (answer.size() < (11u << 20))
      answer += field;
    asio::write(s, asio::buffer(answer + "Content-Length: 0\r\n\r\n"), ec);
  });

  const std::size_t size = 8 << 20;
  auto ordinary = std::async(std::launch::async, [&] {
    return Curl({"-x", "http://" + proxy.address(), "--limit-rate", "8M",
                 app.url("/bytes?n=" + std::to_string(size))});
  });
  auto big = Curl({"-x", "http://" + proxy.address(), "-o", "/dev/null", "-w", "%{http_code}", "-H",
                   "Cookie: " + std::string(70 << 10, 'c'), "-H",
                   "X-" + std::string(70 << 10, 'n') + ": v", app.url("/plain")});
  EXPECT_EQ(big.out, "200") << big.err;
  std::string refused =
      Raw(proxy.address(), "GET " + app.url("/plain") + " HTTP/1.1\r\nHost: x\r\nX-Huge: " +
                               std::string(2 << 20, 'h') + "\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
      << refused.substr(0, 200);
  std::string failed =
      Raw(proxy.address(), "GET http://" + upstream + "/ HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n");
  EXPECT_EQ(failed.rfind("HTTP/1.1 500 ", 0), 0u) << failed.substr(0, 200);
  up.join();
  auto r = ordinary.get();
  EXPECT_EQ(r.out.size(), size) << r.err;
  auto warnings = proxy.warnings();
  auto warned = [&](const std::string& text) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(warned("WARN: Refused a request head of more than 1048576 bytes from 127.0.0.1:"));
  EXPECT_TRUE(
      warned("WARN: Refused a response head of more than 10485760 bytes from http://" + upstream));
}

// Requests pipelined well past the client buffer's bound are all answered, in order: waiting
// for the upstream never takes more of the client's bytes than the buffer can hold.
TEST(Proxy, PipelinedRequestsAreAnsweredInOrder) {
  ProxySettings settings;
  settings.max_header_bytes = 1024;  // the client buffer's bound: 1 KiB + 64 KiB
  RunningProxy proxy(nullptr, settings);
  App app;
  const int count = 3000;
  std::string requests;
  for (int i = 0; i < count; ++i)
    requests += "GET " + app.url("/plain") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET " + app.url("/plain") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::io_context io;
  tcp::socket s(io);
  s.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy.server().Port())});
  std::thread writer([&] { asio::write(s, asio::buffer(requests)); });
  std::string answers;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(answers), ec);
  writer.join();
  std::size_t ok = 0;
  for (std::size_t at = 0; (at = answers.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos;
       ++at)
    ++ok;
  EXPECT_EQ(ok, static_cast<std::size_t>(count + 1));
  EXPECT_EQ(answers.find("400 Bad Request"), std::string::npos);
}

// A kept-alive connection may idle between requests for the idle limit; the next head's own
// limit starts with its first bytes.
TEST(Proxy, AKeptAliveConnectionIdlesThenTheNextHeadHasItsOwnLimit) {
  App app;
  ProxySettings settings;
  settings.idle_timeout = 1500ms;
  settings.read_header_timeout = 400ms;
  RunningProxy proxy(nullptr, settings);
  const std::string head =
      "GET " + app.url("/plain") + " HTTP/1.1\r\nHost: " + app.address + "\r\n\r\n";
  const std::string answer_start = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* what;
    std::chrono::milliseconds idle;   // before the second request's first bytes
    std::chrono::milliseconds stall;  // after its first line, before the rest
    bool answered;
  };
  const Case cases[] = {
      {"idle longer than the head's limit", 900ms, 0ms, true},
      {"a head slower than its limit", 0ms, 1000ms, false},
      {"idle past the idle limit", 2500ms, 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy.server().Port())});
    asio::write(s, asio::buffer(head));
    std::string got;
    asio::read_until(s, asio::dynamic_buffer(got), "plain body");
    std::this_thread::sleep_for(c.idle);
    const std::size_t line_end = head.find("\r\n") + 2;
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head.substr(0, line_end)), ec);
    std::this_thread::sleep_for(c.stall);
    asio::write(s, asio::buffer(head.substr(line_end)), ec);
    got.clear();
    asio::read_until(s, asio::dynamic_buffer(got), "plain body", ec);
    EXPECT_EQ(got.rfind(answer_start, 0) == 0, c.answered) << got << ec.message();
  }
}

// An upstream that reads a request head and then stops reading its body is let go after the
// idle time-out, and its place in the per-host limit goes to the next request for that host.
TEST(Proxy, AnUpstreamThatStopsReadingABodyIsLetGo) {
  ProxySettings settings;
  settings.idle_timeout = 300ms;
  settings.transport.max_conns_per_host = 1;
  RunningProxy proxy(nullptr, settings);
  asio::io_context io;
  tcp::acceptor upstream(io, {asio::ip::make_address("127.0.0.1"), 0});
  upstream.non_blocking(true);
  const std::string host = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  // Accepts within ten seconds, or gives up.
  auto accept = [&]() -> std::optional<tcp::socket> {
    for (int i = 0; i < 1000; ++i) {
      boost::system::error_code ec;
      tcp::socket s = upstream.accept(ec);
      if (!ec) return s;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  std::atomic<int> accepted{0};
  std::thread server([&] {
    auto first = accept();  // reads nothing at all: the proxy's writes stall
    if (!first) return;
    ++accepted;
    auto second = accept();
    if (!second) return;
    ++accepted;
    second->non_blocking(false);
    boost::system::error_code ec;
    asio::write(*second, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")), ec);
  });
  {
    tcp::socket c(io);
    c.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy.server().Port())});
    asio::write(c,
                asio::buffer("POST http://" + host +
                             "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    c.non_blocking(true);
    const std::string chunk(65536, 'b');
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 500ms) {
      boost::system::error_code ignored;
      c.write_some(asio::buffer(chunk), ignored);
      std::this_thread::sleep_for(1ms);
    }
  }  // the client gives up
  auto next = Curl({"-i", "-x", "http://" + proxy.address(), "http://" + host + "/"});
  server.join();
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(next.out.rfind("HTTP/1.1 204", 0), 0u) << next.out << next.err;
}

// The same request sequences through this proxy and through a forward proxy built on Go's
// net/http, to a recording upstream; the stand-in's harness compares what the upstream received
// and what the client got back, allowing only the differences that it lists with their reasons.
// The proxy runs on two threads, so that a sanitizer build also sees requests of different
// client connections share pooled upstream connections.
TEST(Proxy, BehavesAsAGoNetHttpProxy) {
  RunningProxy proxy(nullptr, {}, 2);
  auto r = testing::RunProcess(kStandin, {"proxydiff", "-ours", proxy.address()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cout << r.out;
}

}  // namespace
}  // namespace bridge::proxyserver
