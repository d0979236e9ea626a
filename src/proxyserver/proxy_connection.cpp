#include "proxyserver/proxy_connection.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "metrics/metrics.hpp"
#include "proxyserver/head_rewrite.hpp"
#include "proxyserver/proxy_core.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A connection's read buffer that a large head grew is given back once that head is done.
constexpr std::size_t kKeptBuffer = 64 * 1024;
constexpr std::string_view kNonProxyText =
    "This is a proxy server. Does not respond to non-proxy requests.\n";

}  // namespace

asio::awaitable<bool> ProxyConnection::AwaitNextRequest(std::chrono::nanoseconds idle_timeout) {
  client_->SetReadDeadline(Clock::now() + idle_timeout);
  // Four bytes, as Go's server peeks, so that a stray byte does not start the head's limit.
  constexpr std::size_t kPeek = 4;
  while (buffer_.size() < kPeek) {
    // What the buffer holds already, as Beast's own reads size theirs.
    const std::size_t room = std::max<std::size_t>(512, buffer_.capacity() - buffer_.size());
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kUseTuple);
    buffer_.commit(n);
    // An end, an error or the idle limit closes quietly, as between requests.
    if (ec) co_return false;
  }
  co_return true;
}

ProxyConnection::ProxyConnection(std::shared_ptr<ProxyCore> server, util::ConnPtr client)
    : server_(std::move(server)),
      client_(std::move(client)),
      stream_(client_),
      buffer_(server_->settings().max_header_bytes + 65536),
      live_("proxy connection", "from " + client_->RemoteAddr(), "reading a request") {}

asio::awaitable<void> ProxyConnection::Run() {
  const ProxySettings& settings = server_->settings();
  bool first = true;
  for (;;) {
    // Between requests a kept-alive connection may idle; the head's own limit starts with its
    // first bytes, as with Go's server.
    if (!first && !co_await AwaitNextRequest(settings.idle_timeout)) break;
    client_->SetReadDeadline(Clock::now() + settings.read_header_timeout);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kUseTuple);
    if (ec) {
      // An orderly end between requests closes quietly; a bad request gets its answer.
      if (ec == http::error::end_of_stream || ec == asio::error::eof || util::IsTimeout(ec) ||
          ec == util::ConnErrc::closed) {
        break;
      }
      if (ec == http::error::header_limit) {
        // Refused before it became a request: it takes no number of the request counter.
        server_->Warn(0, fmt::format("Refused a request head of more than {} bytes from {}",
                                     settings.max_header_bytes, client_->RemoteAddr()));
        metrics::CountProxyAnswer(431);
        co_await WriteString(*client_, SimpleResponse(11, 431, "Request Header Fields Too Large",
                                                      "431 Request Header Fields Too Large", true));
        co_await Linger();
      } else {
        co_await RefuseBadRequest();
      }
      break;
    }
    client_->SetReadDeadline(util::kNoDeadline);
    client_->SetWriteDeadline(Clock::now() + settings.write_timeout);
    std::uint32_t seq = server_->NextRequest();
    const HttpHead& req = parser.head();
    // A transfer coding that does not end in chunked leaves the body's end unknown, and an
    // HTTP/1.0 message with one has faulty framing: the rest of the connection cannot be read
    // as requests (RFC 9112, section 6.1).
    if (req.Has(http::field::transfer_encoding) && (!parser.chunked() || req.version < 11)) {
      co_await RefuseBadRequest();
      break;
    }
    RequestKind kind = ClassifyRequest(req.method_text, req.target);
    if (kind.kind == RequestKind::Tunnel) {
      live_.SetState("tunnel");
      TakeOver();
      util::DialResult upstream =
          co_await server_->DialConnect(client_->get_executor(), "tcp", kind.destination);
      co_await RunTunnel(Relay(seq), client_, buffer_, req.version, kind.destination,
                         std::move(upstream));
      co_return;
    }
    bool keep;
    if (kind.kind == RequestKind::Forward) {
      live_.SetState("forwarding a request");
      keep = co_await Forward(seq, parser);
      if (taken_over_) co_return;
    } else {
      keep = co_await DiscardBody(parser);
      metrics::CountProxyAnswer(500);
      std::string answer = SimpleResponse(req.version, 500, "Internal Server Error", kNonProxyText,
                                          !parser.keep_alive() || !keep);
      util::IoResult w = co_await WriteString(*client_, answer);
      keep = keep && parser.keep_alive() && !w.ec;
    }
    client_->SetWriteDeadline(util::kNoDeadline);
    if (!keep) break;
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    live_.SetState("reading a request");
    first = false;
  }
  client_->Close();
}

asio::awaitable<void> ProxyConnection::Linger() {
  if (client_gone_) co_return;
  client_->CloseWrite();
  client_->SetReadDeadline(Clock::now() + std::chrono::milliseconds(500));
  std::array<char, 4096> sink;
  std::size_t drained = buffer_.size();
  while (drained < 256 * 1024) {
    util::IoResult r = co_await client_->Read(asio::buffer(sink));
    drained += r.n;
    if (r.ec) break;
  }
  client_gone_ = true;
}

asio::awaitable<void> ProxyConnection::RefuseBadRequest() {
  metrics::CountProxyAnswer(400);
  co_await WriteString(*client_, SimpleResponse(11, 400, "Bad Request", "400 Bad Request", true));
  co_await Linger();
}

asio::awaitable<bool> ProxyConnection::DiscardBody(RequestParser& parser) {
  char buf[8192];
  while (!parser.is_done()) {
    if (client_gone_) co_return false;
    parser.SetBodyBuffer(buf, sizeof buf);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kUseTuple);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      client_gone_ = true;
      co_return false;
    }
  }
  co_return true;
}

void ProxyConnection::TakeOver() {
  taken_over_ = true;
  server_->Release(client_);
  client_->SetReadDeadline(util::kNoDeadline);
  client_->SetWriteDeadline(util::kNoDeadline);
}

RelaySetup ProxyConnection::Relay(std::uint32_t seq) {
  return {[server = server_, seq](std::string_view message) { server->Warn(seq, message); },
          server_->tunnel_buffers()};
}

asio::awaitable<void> ServeConnection(std::shared_ptr<ProxyCore> server, util::ConnPtr client) {
  ProxyConnection connection(std::move(server), std::move(client));
  co_await connection.Run();
}

}  // namespace bridge::proxyserver
