// The local proxy against tinyproxy on the same machine and the same requests: small GET
// requests per second with keep-alive in absolute form (wrk) and their p99 latency; and the
// throughput of one CONNECT tunnel against raw loopback TCP. Prints figures and asserts none of
// them; ends with 1 when a request failed or a tunnel lost or changed a byte, so that a small run
// is a smoke test.
//
//   proxy_bench [seconds] [bytes]   wrk's duration (8) and the bytes through each tunnel (2 GiB)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  bool ok = false;  // every answer a 2xx, with no socket error
};

// `keeps_alive`: the proxy never closes a connection wrk keeps (tinyproxy closes each after its
// answer, which wrk counts as read errors).
WrkResult RunWrk(const std::string& proxy, const std::string& app, const std::filesystem::path& dir,
                 int seconds, bool keeps_alive) {
  auto script = dir / "absolute.lua";
  std::ofstream(script) << "request = function()\n  return \"GET http://" << app
                        << "/plain HTTP/1.1\\r\\nHost: " << app << "\\r\\n\\r\\n\"\nend\n";
  auto r = testing::RunProcess(
      "/usr/bin/wrk", {"-t2", "-c32", "-d" + std::to_string(seconds) + "s", "--latency", "-s",
                       script.string(), "http://" + proxy + "/"});
  WrkResult out;
  std::string rate;
  if (RE2::PartialMatch(r.out, R"(Requests/sec:\s+([0-9.]+))", &rate))
    out.requests_per_second = std::stod(rate);
  RE2::PartialMatch(r.out, R"(99%\s+([0-9.]+\w+))", &out.p99);
  out.ok = r.status == 0 && out.requests_per_second > 0 &&
           r.out.find("Non-2xx or 3xx responses") == std::string::npos &&
           (!keeps_alive || r.out.find("Socket errors") == std::string::npos);
  if (!out.ok) std::fprintf(stderr, "%s\n%s\n", r.out.c_str(), r.err.c_str());
  return out;
}

constexpr std::size_t kPiece = 256 * 1024;
// Pieces that differ; a prime, so that no regular loss or repeat lines up with them.
constexpr std::size_t kKinds = 7;

// The bytes of a push: each piece holds its own number, so that a lost, repeated or reordered
// piece shows.
void FillPiece(std::vector<char>& piece, std::size_t number) {
  for (std::size_t i = 0; i < piece.size(); ++i)
    piece[i] = static_cast<char>((number * 131 + i / 4096) % 251);
}

// Sends `bytes` (whole pieces) through `s` to a sink that checks them and answers 'k' at the end;
// MiB/s, or 0 when the sink saw other bytes.
double PushThrough(tcp::socket& s, std::size_t bytes) {
  std::vector<std::vector<char>> pieces(kKinds, std::vector<char>(kPiece));
  for (std::size_t n = 0; n < pieces.size(); ++n)
    FillPiece(pieces[n], n);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kPiece)
    asio::write(s, asio::buffer(pieces[(sent / kPiece) % pieces.size()]));
  s.shutdown(tcp::socket::shutdown_send);
  char ack = 0;
  boost::system::error_code ec;
  asio::read(s, asio::buffer(&ack, 1), ec);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ack == 'k' ? static_cast<double>(bytes) / seconds / (1 << 20) : 0;
}

// Reads a push to its end and answers 'k' when it carried `bytes` in their order, else 'e'.
void Sink(tcp::socket s, std::size_t bytes) {
  std::vector<std::vector<char>> pieces(kKinds, std::vector<char>(kPiece));
  for (std::size_t n = 0; n < pieces.size(); ++n)
    FillPiece(pieces[n], n);
  std::vector<char> buf(kPiece);
  std::size_t got = 0;
  bool same = true;
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t at = got % kPiece;
    const std::size_t n = s.read_some(asio::buffer(buf.data(), kPiece - at), ec);
    const std::vector<char>& want = pieces[(got / kPiece) % pieces.size()];
    same = same && std::memcmp(buf.data(), want.data() + at, n) == 0;
    got += n;
  }
  asio::write(s, asio::buffer(same && got == bytes ? "k" : "e", 1), ec);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  // Whole pieces, at least one.
  const std::size_t bytes =
      std::max<std::size_t>(1, (argc > 2 ? std::stoull(argv[2]) : 2ULL << 30) / kPiece) * kPiece;
  if (seconds < 1) {
    std::fprintf(stderr, "usage: proxy_bench [seconds] [bytes]\n");
    return 2;
  }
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

  WrkResult a = RunWrk(ours, app_address, dir, seconds, true);
  WrkResult b = RunWrk(theirs, app_address, dir, seconds, false);
  std::printf("small GETs, keep-alive, absolute form (wrk -t2 -c32 -d%ds)\n", seconds);
  std::printf("  ours:      %10.0f requests/s, p99 %s\n", a.requests_per_second, a.p99.c_str());
  std::printf("  tinyproxy: %10.0f requests/s, p99 %s\n", b.requests_per_second, b.p99.c_str());

  // A sink on loopback: reads to the end, checks, answers one byte.
  tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread sink_thread([&] {
    for (int i = 0; i < 2; ++i) {
      tcp::socket s(io);
      sink.accept(s);
      Sink(std::move(s), bytes);
    }
  });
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
  std::printf("one CONNECT tunnel, %.0f MiB: %.0f MiB/s; raw loopback TCP: %.0f MiB/s (%.0f%%)\n",
              static_cast<double>(bytes) / (1 << 20), tunnel_speed, raw_speed,
              100 * tunnel_speed / raw_speed);
  const bool failed = !a.ok || !b.ok || raw_speed == 0 || tunnel_speed == 0;
  if (raw_speed == 0 || tunnel_speed == 0) std::fprintf(stderr, "a push lost or changed bytes\n");

  proxy->Close();
  guard.reset();
  io.stop();
  for (auto& t : threads)
    t.join();
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
