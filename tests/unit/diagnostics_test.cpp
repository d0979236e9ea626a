#include "cmd/client/diagnostics.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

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
  explicit Running(DiagnosticsSettings settings) {
    server = DiagnosticsServer::Start(io, {asio::ip::make_address("127.0.0.1"), 0}, settings);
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

}  // namespace
}  // namespace bridge::cmd
