// The local proxy against tinyproxy on the same machine and the same requests: small GET
// requests per second with keep-alive in absolute form (wrk) and their p99 latency; and the
// throughput of one CONNECT tunnel against raw loopback TCP. Prints figures; asserts nothing.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <re2/re2.h>

#include "log/logger.hpp"
#include "proxyserver/proxy.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "util/net/http_connect_dialer.hpp"

namespace {

namespace asio = boost::asio;
using namespace bridge;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

const std::string kStandin = STANDIN_BINARY;

struct WrkResult {
  double requests_per_second = 0;
  std::string p99;
};

WrkResult RunWrk(const std::string& proxy, const std::string& app,
                 const std::filesystem::path& dir) {
  auto script = dir / "absolute.lua";
  std::ofstream(script) << "request = function()\n  return \"GET http://" << app
                        << "/plain HTTP/1.1\\r\\nHost: " << app << "\\r\\n\\r\\n\"\nend\n";
  auto r = testing::RunProcess("/usr/bin/wrk", {"-t2", "-c32", "-d8s", "--latency", "-s",
                                                script.string(), "http://" + proxy + "/"});
  WrkResult out;
  std::string rate;
  if (RE2::PartialMatch(r.out, R"(Requests/sec:\s+([0-9.]+))", &rate))
    out.requests_per_second = std::stod(rate);
  RE2::PartialMatch(r.out, R"(99%\s+([0-9.]+\w+))", &out.p99);
  if (out.requests_per_second == 0) std::fprintf(stderr, "%s\n%s\n", r.out.c_str(), r.err.c_str());
  return out;
}

// Sends `bytes` through `conn` to a sink that answers one byte at the end; MiB/s.
double PushThrough(tcp::socket& s, std::size_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += buf.size())
    asio::write(s, asio::buffer(buf));
  s.shutdown(tcp::socket::shutdown_send);
  char ack;
  asio::read(s, asio::buffer(&ack, 1));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / seconds / (1 << 20);
}

}  // namespace

int main() {
  log::SetProcess(log::Logger());  // quiet
  auto dir = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  testing::BackgroundProcess app(kStandin, {"app"});
  std::string app_address = app.ReadLine()->substr(10);

  asio::io_context io;
  proxyserver::ProxySettings settings;
  util::http_connect::RegisterHttpProxyDialer(settings.dialers);
  auto proxy = proxyserver::ProxyServer::SetupHttpProxy(io, Context(), settings).server;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { io.run(); });
  std::string ours = "127.0.0.1:" + std::to_string(proxy->Port());

  auto tiny = testing::StartTinyproxy(dir.string(), 200);
  std::string theirs = "127.0.0.1:" + std::to_string(tiny.port);

  WrkResult a = RunWrk(ours, app_address, dir);
  WrkResult b = RunWrk(theirs, app_address, dir);
  std::printf("small GETs, keep-alive, absolute form (wrk -t2 -c32 -d8s)\n");
  std::printf("  ours:      %10.0f requests/s, p99 %s\n", a.requests_per_second, a.p99.c_str());
  std::printf("  tinyproxy: %10.0f requests/s, p99 %s\n", b.requests_per_second, b.p99.c_str());

  // A sink on loopback: reads to the end, answers one byte.
  tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread sink_thread([&] {
    for (int i = 0; i < 2; ++i) {
      tcp::socket s(io);
      sink.accept(s);
      std::vector<char> buf(256 * 1024);
      boost::system::error_code ec;
      while (!ec)
        s.read_some(asio::buffer(buf), ec);
      asio::write(s, asio::buffer("k", 1), ec);
    }
  });
  const std::size_t bytes = 2ULL << 30;
  asio::io_context client_io;
  tcp::socket raw(client_io);
  raw.connect(sink.local_endpoint());
  double raw_speed = PushThrough(raw, bytes);
  tcp::socket tunneled(client_io);
  tunneled.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy->Port())});
  std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + " HTTP/1.1\r\n\r\n";
  asio::write(tunneled, asio::buffer(connect));
  asio::streambuf head;
  asio::read_until(tunneled, head, "\r\n\r\n");
  double tunnel_speed = PushThrough(tunneled, bytes);
  sink_thread.join();
  std::printf("one CONNECT tunnel, 2 GiB: %.0f MiB/s; raw loopback TCP: %.0f MiB/s (%.0f%%)\n",
              tunnel_speed, raw_speed, 100 * tunnel_speed / raw_speed);

  proxy->Close();
  guard.reset();
  io.stop();
  for (auto& t : threads)
    t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
