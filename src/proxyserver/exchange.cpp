#include "proxyserver/exchange.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <zlib.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "metrics/metrics.hpp"
#include "proxyserver/http_head.hpp"
#include "proxyserver/proxy.hpp"
#include "trace/live_tasks.hpp"
#include "util/net/conn_stream.hpp"
#include "util/net/copy.hpp"
#include "util/net/uri.hpp"
#include "util/sync/event.hpp"
#include "util/sync/run_both.hpp"
#include "util/text/text.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using util::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The most of a decoded gzip body written to the client in one piece.
constexpr std::size_t kDecodedPiece = 64 * 1024;
// Interim responses that one request may receive, as in Go's transport.
constexpr int kMaxInterimResponses = 5;
// A connection's read buffer that a large head grew is given back once that head is done.
constexpr std::size_t kKeptBuffer = 64 * 1024;
constexpr std::string_view kNonProxyText =
    "This is a proxy server. Does not respond to non-proxy requests.\n";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header list holds `token` (trimmed, any case).
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (util::AsciiLower(Trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The fields that the Connection fields of `head` name, in lower case: they are for the next
// hop only (RFC 9110, section 7.6.1). Collected once per head, so that a head of many fields
// costs no more than one pass per field.
std::unordered_set<std::string> NamedByConnection(const HttpHead& head) {
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < head.header_count(); ++i) {
    HttpHead::Field f = head.at(i);
    if (f.id != http::field::connection) continue;
    for (std::string_view list = f.value; !list.empty();) {
      std::size_t comma = list.find(',');
      std::string_view name = Trim(list.substr(0, comma));
      if (!name.empty()) names.insert(util::AsciiLower(name));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool Named(const std::unordered_set<std::string>& names, std::string_view name) {
  return !names.empty() && names.count(util::AsciiLower(name)) > 0;
}

bool IsWebSocketHandshake(const HttpHead& head) {
  return ListHas(head.Get(http::field::connection), "upgrade") &&
         ListHas(head.Get(http::field::upgrade), "websocket");
}

// "Name: value\r\n" of every field from `first` to `last`.
void AppendFields(std::string& out, const HttpHead& head, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    HttpHead::Field f = head.at(i);
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
}

asio::awaitable<util::IoResult> WriteString(util::Conn& conn, std::string data) {
  co_return co_await conn.Write(asio::buffer(data));
}

// "HTTP/major.minor" of a request's version; a request of major version 0 is answered as 1.1.
std::string ProtocolOf(unsigned version) {
  if (version / 10 == 0) return "HTTP/1.1";
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

// What the parser read beyond the message: bytes that belong to whatever follows.
std::string TakeAll(beast::flat_buffer& buffer) {
  std::string bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  return bytes;
}

std::string SimpleResponse(unsigned version, int status, std::string_view reason,
                           std::string_view body, bool close) {
  return fmt::format(
      "{} {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Length: {}\r\n{}\r\n{}",
      ProtocolOf(version), status, reason, body.size(), close ? "Connection: close\r\n" : "", body);
}

// Streaming gzip decoder for response bodies.
class Gunzip {
 public:
  Gunzip() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  // Takes the next piece of the encoded body; it must stay until Next has decoded all of it.
  void Input(std::string_view in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
  }
  // Appends decoded bytes of the input to `out` until about `limit` of them are there (a small
  // piece may decode to a thousand times its size); false on corrupt input. Nothing appended:
  // the input is used up.
  bool Next(std::string& out, std::size_t limit) {
    char buf[16384];
    while (z_.avail_in > 0 && out.size() < limit) {
      in_member_ = true;
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        // Several members follow one another: each is decoded, as Go's reader does.
        if (inflateReset(&z_) != Z_OK) return false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return false;
      } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
        // No progress: what is left of the input is dropped.
        z_.avail_in = 0;
        break;
      }
    }
    return true;
  }

  // Whether the input so far ended with a whole member (or was empty): a body cut in the middle
  // of one is a failure, not a shorter body.
  bool Complete() const { return !in_member_; }

 private:
  z_stream z_{};
  bool in_member_ = false;
};

}  // namespace

RequestKind ClassifyRequest(std::string_view method, std::string_view target) {
  RequestKind r;
  if (method == "CONNECT") {
    r.kind = RequestKind::Tunnel;
    r.destination = std::string(target);
    // Port 80 unless the target ends in ":digits".
    std::size_t colon = r.destination.rfind(':');
    bool has_port = colon != std::string::npos && colon + 1 < r.destination.size() &&
                    std::all_of(r.destination.begin() + static_cast<long>(colon) + 1,
                                r.destination.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!has_port) r.destination += ":80";
    return r;
  }
  auto url = util::ParseUri(target);
  if (url && url->has_scheme() && url->has_authority()) r.kind = RequestKind::Forward;
  return r;
}

// One connection of the proxy's HTTP server and the exchanges on it.
class Exchange {
 public:
  Exchange(std::shared_ptr<ProxyServer> server, util::ConnPtr client)
      : server_(std::move(server)),
        client_(std::move(client)),
        stream_(client_),
        buffer_(server_->settings_.max_header_bytes + 65536),
        live_("proxy connection", "from " + client_->RemoteAddr(), "reading a request") {}

  asio::awaitable<void> Run();

 private:
  using RequestParser = HeadParser<true>;

  asio::awaitable<void> Tunnel(std::uint32_t seq, RequestParser& parser, std::string destination);
  // Returns whether the client connection goes on with another request.
  asio::awaitable<bool> Forward(std::uint32_t seq, RequestParser& parser);
  asio::awaitable<bool> DiscardBody(RequestParser& parser);
  // Before closing after a refused request: half-closes and reads what still comes for a
  // moment. Closing with the client's bytes unread would send a reset, which can destroy the
  // answer on its way; Go's server waits likewise.
  asio::awaitable<void> Linger();
  // Answers 400 to a request that cannot be read on, then lingers; the connection closes after.
  asio::awaitable<void> RefuseBadRequest() {
    metrics::CountProxyAnswer(400);
    co_await WriteString(*client_, SimpleResponse(11, 400, "Bad Request", "400 Bad Request", true));
    co_await Linger();
  }
  // Completes when the client's side ends while the proxy waits for the upstream; never (until
  // cancelled) once the client sends more.
  asio::awaitable<void> WatchClient();
  asio::awaitable<Error> SendRequestBody(RequestParser& parser, util::Conn& upstream, bool chunked);
  // An upstream that takes no byte of the request for the idle time-out fails the request:
  // without it, an upstream that stops reading would hold the exchange and its slot forever,
  // unnoticed by a client that has given up.
  asio::awaitable<util::IoResult> WriteUpstream(util::Conn& upstream, asio::const_buffer bytes) {
    (void)upstream.SetWriteDeadline(Clock::now() + server_->settings_.idle_timeout);
    co_return co_await upstream.Write(bytes);
  }
  asio::awaitable<void> RelayUpgrade(std::uint32_t seq, std::unique_ptr<Transport::Lease> lease);
  // The client connection leaves the HTTP server: no longer tracked, no time limits.
  void TakeOver() {
    taken_over_ = true;
    server_->Release(client_);
    client_->SetReadDeadline(util::kNoDeadline);
    client_->SetWriteDeadline(util::kNoDeadline);
  }

  std::shared_ptr<ProxyServer> server_;
  util::ConnPtr client_;
  util::ConnStream stream_;
  // Bounded: a request head, a chunk's size line or a trailer cannot grow it past the head's
  // limit and a read's worth.
  beast::flat_buffer buffer_;
  bool taken_over_ = false;
  // The client's side has ended or failed: it is never read again.
  bool client_gone_ = false;
  // The request body broke its framing: the answer is 400 and the connection closes.
  bool client_bad_body_ = false;
  trace::LiveTask live_;
};

asio::awaitable<void> Exchange::Run() {
  const ProxySettings& settings = server_->settings_;
  bool first = true;
  for (;;) {
    client_->SetReadDeadline(Clock::now() +
                             (first ? settings.read_header_timeout : settings.idle_timeout));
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
      co_await Tunnel(seq, parser, kind.destination);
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

asio::awaitable<void> Exchange::Linger() {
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

// What Go's transport sends again after a failure on a reused connection.
bool Replayable(const HttpHead& req, bool has_body) {
  if (has_body) return false;
  switch (req.method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return req.Has("Idempotency-Key") || req.Has("X-Idempotency-Key");
  }
}

asio::awaitable<void> Exchange::WatchClient() {
  // Bytes already waiting (a pipelined request) say the client is there; reading more could
  // overflow the bounded buffer.
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (!client_gone_ && buffer_.size() == 0 && room > 0) {
    char buf[4096];
    util::IoResult r = co_await client_->Read(asio::buffer(buf, std::min(sizeof buf, room)));
    if (r.n > 0) {
      // The start of a pipelined request: kept for the parser.
      auto space = buffer_.prepare(r.n);
      std::memcpy(space.data(), buf, r.n);
      buffer_.commit(r.n);
    }
    if (r.ec == asio::error::operation_aborted) co_return;
    if (r.ec) {
      client_gone_ = true;
      co_return;
    }
  }
  if (client_gone_) co_return;
  // The client is there: nothing more to watch until the race is decided.
  util::Event never;
  co_await never.Wait();
}

asio::awaitable<bool> Exchange::DiscardBody(RequestParser& parser) {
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

asio::awaitable<void> Exchange::Tunnel(std::uint32_t seq, RequestParser& parser,
                                       std::string destination) {
  TakeOver();
  const HttpHead& req = parser.head();

  util::DialResult upstream =
      co_await server_->DialConnect(client_->get_executor(), "tcp", destination);
  if (upstream.error) {
    std::string text = upstream.error.message();
    server_->Warn(seq, fmt::format("Error dialing to {}: {}", destination, text));
    metrics::AppDialFailures().Increment();
    metrics::CountProxyAnswer(502);
    std::string answer = fmt::format(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
        text.size(), text);
    util::IoResult w = co_await WriteString(*client_, answer);
    if (w.ec) server_->Warn(seq, fmt::format("Error responding to client: {}", w.ec.message()));
    if (auto ec = client_->Close()) {
      server_->Warn(seq, fmt::format("Error closing client connection: {}", ec.message()));
    }
    co_return;
  }
  metrics::CountProxyAnswer(200);
  co_await WriteString(*client_, ProtocolOf(req.version) + " 200 Connection established\r\n\r\n");
  // Bytes the client sent right after its request go first.
  if (buffer_.size() > 0) {
    util::IoResult w = co_await WriteString(*upstream.conn, TakeAll(buffer_));
    if (w.ec) {
      upstream.conn->Close();
      client_->Close();
      co_return;
    }
  }
  util::ConnPtr up = upstream.conn;
  // The head's buffer is not needed while the tunnel lasts, which may be long and idle.
  buffer_.shrink_to_fit();
  // Each direction copies until its source ends, then half-closes its destination so that the
  // end passes on while the other direction goes on.
  auto pipe = [this, seq](util::ConnPtr from, util::ConnPtr to) -> asio::awaitable<void> {
    util::CopyResult r = co_await util::Copy(*from, *to, *from, *to, server_->tunnel_buffers_);
    if (!r.error) {
      to->CloseWrite();
      co_return;
    }
    if (r.error.code() != util::ConnErrc::closed) {
      server_->Warn(seq, fmt::format("Error copying to client: {}", r.error.message()));
    }
    from->Close();
    to->Close();
  };
  co_await util::RunBoth(pipe(client_, up), pipe(up, client_));
  up->Close();
  client_->Close();
}

asio::awaitable<Error> Exchange::SendRequestBody(RequestParser& parser, util::Conn& upstream,
                                                 bool chunked) {
  char buf[16384];
  while (!parser.is_done()) {
    parser.SetBodyBuffer(buf, sizeof buf);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kUseTuple);
    if (ec && ec != http::error::need_buffer) {
      // A body that breaks its framing (an endless chunk line or trailer, a bad chunk size) is
      // refused; an end or a failure of the connection means that the client has gone.
      if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        client_bad_body_ = true;
      } else {
        client_gone_ = true;
      }
      co_return Error(ec);
    }
    std::size_t got = sizeof buf - parser.BodyRoom();
    if (got == 0) continue;
    if (chunked) {
      std::string head = fmt::format("{:x}\r\n", got);
      util::IoResult w = co_await WriteUpstream(upstream, asio::buffer(head));
      if (!w.ec) w = co_await WriteUpstream(upstream, asio::buffer(buf, got));
      if (!w.ec) w = co_await WriteUpstream(upstream, asio::buffer("\r\n", 2));
      if (w.ec) co_return Error(w.ec);
    } else {
      util::IoResult w = co_await WriteUpstream(upstream, asio::buffer(buf, got));
      if (w.ec) co_return Error(w.ec);
    }
  }
  if (chunked) {
    util::IoResult w = co_await WriteUpstream(upstream, asio::buffer("0\r\n\r\n", 5));
    if (w.ec) co_return Error(w.ec);
  }
  (void)upstream.SetWriteDeadline(util::kNoDeadline);
  co_return Error{};
}

asio::awaitable<bool> Exchange::Forward(std::uint32_t seq, RequestParser& parser) {
  const HttpHead& req = parser.head();
  auto fail = [&](const std::string& text) -> asio::awaitable<bool> {
    metrics::CountProxyAnswer(500);
    bool keep = co_await DiscardBody(parser);
    std::string body = text + "\n";
    util::IoResult w =
        co_await WriteString(*client_, SimpleResponse(req.version, 500, "Internal Server Error",
                                                      body, !keep || !parser.keep_alive()));
    co_return keep&& parser.keep_alive() && !w.ec;
  };

  auto url = util::ParseUri(req.target);
  if (!url) co_return co_await fail(url.error().message());
  Route route;
  route.scheme = util::AsciiLower(url->scheme());
  route.host = url->host_address();
  route.port = url->port();
  if (route.port.empty()) route.port = route.scheme == "https" ? "443" : "80";
  if (route.scheme != "http" && route.scheme != "https") {
    co_return co_await fail(
        fmt::format("unsupported protocol scheme {}", util::Quote(route.scheme)));
  }
  Routing::ProxyChoice choice =
      server_->SelectProxy(route.scheme, url->host_address(), url->port());
  if (choice.error) co_return co_await fail(choice.error.message());
  route.proxy = choice.proxy;

  // The request for upstream: hop-by-hop and proxy fields removed.
  std::string head_bytes = req.method_text;
  head_bytes += ' ';
  bool absolute_to_proxy = route.proxy && route.scheme == "http";
  if (absolute_to_proxy) {
    head_bytes += req.target;
  } else {
    std::string_view path = url->encoded_path();
    head_bytes += path.empty() ? std::string_view("/") : path;
    if (url->has_query()) head_bytes.append("?").append(url->encoded_query());
  }
  head_bytes += " HTTP/1.1\r\n";
  const bool websocket = IsWebSocketHandshake(req);
  const std::unordered_set<std::string> hop_by_hop = NamedByConnection(req);
  bool has_host = false;
  for (std::size_t i = 0; i < req.header_count(); ++i) {
    HttpHead::Field field = req.at(i);
    switch (field.id) {
      case http::field::accept_encoding:
      case http::field::proxy_connection:
      case http::field::proxy_authenticate:
      case http::field::proxy_authorization:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::keep_alive:
        continue;
      case http::field::connection:
        if (!websocket) continue;
        break;
      default:
        if (!websocket && Named(hop_by_hop, field.name)) continue;
        break;
    }
    has_host = has_host || field.id == http::field::host;
    head_bytes.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  if (!has_host) head_bytes.append("Host: ").append(url->encoded_host_and_port()).append("\r\n");
  // The transport asks for gzip itself, and decodes it, unless HEAD or Range.
  bool ask_gzip = req.method != http::verb::head && !req.Has(http::field::range);
  if (ask_gzip) head_bytes += "Accept-Encoding: gzip\r\n";
  const boost::optional<std::uint64_t> content_length = parser.content_length();
  const bool has_body = content_length ? *content_length > 0 : parser.chunked();
  const bool chunked_body = has_body && !content_length;
  if (content_length) {
    head_bytes += fmt::format("Content-Length: {}\r\n", *content_length);
  } else if (chunked_body) {
    // The body is chunked again on its way; other codings ("gzip, chunked") stay with it.
    head_bytes.append("Transfer-Encoding: ")
        .append(req.Get(http::field::transfer_encoding))
        .append("\r\n");
  } else if (req.method == http::verb::post || req.method == http::verb::put ||
             req.method == http::verb::patch) {
    // As Go's transport does: servers may refuse these without a length (411).
    head_bytes += "Content-Length: 0\r\n";
  }
  head_bytes += "\r\n";

  std::unique_ptr<Transport::Lease> lease;
  std::optional<HeadParser<false>> parser_slot;
  Error error;
  // Expect: 100-continue is answered here, as Go's server does when the body is first read;
  // an upstream's own 100 is then not passed on a second time.
  const bool expect_continue =
      has_body && req.version >= 11 && ListHas(req.Get(http::field::expect), "100-continue");
  bool sent_continue = false;
  // The upstream stopped taking the body; the client's connection cannot carry another request.
  bool body_cut = false;
  Error write_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Transport::Acquired acquired = co_await server_->transport_->Acquire(route, attempt > 0);
    if (acquired.error) {
      metrics::AppDialFailures().Increment();
      co_return co_await fail(acquired.error.message());
    }
    lease = std::move(acquired.lease);
    util::IoResult w = co_await WriteUpstream(*lease->conn, asio::buffer(head_bytes));
    error = w.ec ? util::NetError("write", *lease->conn, w.ec) : Error();
    if (!error && expect_continue && !sent_continue) {
      sent_continue = true;
      co_await WriteString(*client_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!error && has_body) {
      error = co_await SendRequestBody(parser, *lease->conn, chunked_body);
      if (error && client_bad_body_) {
        // The upstream got part of a body that will never end properly: it cannot be reused.
        server_->transport_->Release(std::move(lease), false);
        co_await RefuseBadRequest();
        co_return false;
      }
      if (error && !client_gone_) {
        // The upstream may have answered without reading the whole body (a 413, a redirect)
        // and closed: its answer is what the client gets, as from Go's transport.
        body_cut = true;
        write_error = error;
        error = Error();
      }
    }
    (void)lease->conn->SetWriteDeadline(util::kNoDeadline);
    // After a cut body the answer, if any, is already on its way: it is not waited for long.
    if (body_cut) (void)lease->conn->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    // Interim (1xx) responses go to the client as they come; the final one follows.
    int interim_responses = 0;
    while (!error) {
      parser_slot.emplace();
      auto& rp = *parser_slot;
      rp.header_limit(static_cast<std::uint32_t>(server_->settings_.max_response_header_bytes));
      rp.body_limit(boost::none);
      rp.skip(req.method == http::verb::head);
      // A client that gives up meanwhile ends the wait, as the request's context does in Go.
      util::ConnStream upstream(lease->conn);
      auto read_head = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [rec, rn] = co_await http::async_read_header(upstream, lease->buffer, rp, kUseTuple);
        co_return rec;
      };
      auto raced = co_await (read_head() || WatchClient());
      if (raced.index() == 1) {
        server_->transport_->Release(std::move(lease), false);
        co_return false;
      }
      if (auto rec = std::get<0>(raced)) {
        if (rec == http::error::header_limit) {
          server_->Warn(seq,
                        fmt::format("Refused a response head of more than {} bytes from {}",
                                    server_->settings_.max_response_header_bytes, route.Key()));
        }
        // An upstream that closes before a whole head: "EOF", as Go's transport says it.
        error = util::NetError("read", *lease->conn,
                               rec == http::error::end_of_stream ? asio::error::eof : rec);
      }
      const int status = rp.head().status;
      if (error || status < 100 || status >= 200 || status == 101) break;
      // As Go's transport: an upstream that sends more is broken, and the client waits no more.
      if (++interim_responses > kMaxInterimResponses) {
        error = Error::Text("net/http: too many 1xx informational responses");
        break;
      }
      // HTTP/1.0 clients know no interim responses.
      if (req.version >= 11 && !(status == 100 && sent_continue)) {
        std::string interim = fmt::format("HTTP/1.1 {} {}\r\n", status, rp.head().reason);
        AppendFields(interim, rp.head(), 0, rp.head().size());
        interim += "\r\n";
        co_await WriteString(*client_, interim);
      }
    }
    if (body_cut) (void)lease->conn->SetReadDeadline(util::kNoDeadline);
    if (error && body_cut) error = write_error;
    if (!error) break;
    // A reused connection that the server had closed meanwhile: once more on a fresh one, as
    // Go's transport does, only for a request that can be sent again without a side effect
    // and only when no byte of a response came.
    const bool response_began =
        lease->buffer.size() > 0 || (parser_slot && parser_slot->got_some());
    bool retry = attempt == 0 && lease->reused && !response_began && Replayable(req, has_body);
    server_->transport_->Release(std::move(lease), false);
    if (!retry) co_return co_await fail(error.message());
  }
  if (error) co_return co_await fail(error.message());

  auto& rp = *parser_slot;
  const HttpHead& res = rp.head();
  if (res.status == 101 && !(websocket && IsWebSocketHandshake(res))) {
    // A switch that the request did not ask for: the connection speaks something else now.
    std::string asked = websocket ? "websocket" : "";
    std::string offered = util::AsciiLower(res.Get(http::field::upgrade));
    server_->transport_->Release(std::move(lease), false);
    co_return co_await fail(fmt::format("backend tried to switch protocol {} when {} was requested",
                                        util::Quote(offered), util::Quote(asked)));
  }
  if (res.status == 101) {
    std::string head = fmt::format("HTTP/1.1 101 {}\r\n", res.reason);
    AppendFields(head, res, 0, res.size());
    head += "\r\n";
    metrics::CountProxyAnswer(101);
    co_await WriteString(*client_, head);
    live_.SetState("upgraded connection");
    co_await RelayUpgrade(seq, std::move(lease));
    co_return false;
  }

  const bool gzipped =
      ask_gzip && util::AsciiLower(res.Get(http::field::content_encoding)) == "gzip";
  const bool body_expected = !rp.is_done();
  const bool known_length = rp.content_length().has_value() && !gzipped;
  const bool client_chunked = body_expected && !known_length && req.version >= 11;
  const bool close_after = body_expected && !known_length && !client_chunked;
  std::vector<std::string> trailer_names;
  std::string head = fmt::format("{} {} {}\r\n", ProtocolOf(req.version), res.status, res.reason);
  const std::unordered_set<std::string> hop_by_hop_response = NamedByConnection(res);
  for (std::size_t i = 0; i < res.header_count(); ++i) {
    HttpHead::Field field = res.at(i);
    switch (field.id) {
      case http::field::connection:
      case http::field::keep_alive:
      case http::field::transfer_encoding:
      case http::field::proxy_connection:
      case http::field::trailer:
        continue;
      case http::field::content_encoding:
      case http::field::content_length:
        if (gzipped) continue;
        break;
      default:
        if (Named(hop_by_hop_response, field.name)) continue;
        break;
    }
    head.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  // Fields that arrive after the body are its trailers, announced or not.
  for (std::string_view list = res.Get(http::field::trailer); !list.empty();) {
    std::size_t comma = list.find(',');
    std::string_view name = Trim(list.substr(0, comma));
    if (!name.empty()) trailer_names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!trailer_names.empty() && client_chunked) {
    std::string joined;
    for (const auto& n : trailer_names)
      joined += (joined.empty() ? "" : ", ") + n;
    head += fmt::format("Trailer: {}\r\n", joined);
  }
  const int status = res.status;
  // A decoded body has no length of its own; an empty one is framed with a zero length.
  if (gzipped && !body_expected && status != 204 && status != 304) head += "Content-Length: 0\r\n";
  if (client_chunked) head += "Transfer-Encoding: chunked\r\n";
  if (close_after || body_cut || !parser.keep_alive()) head += "Connection: close\r\n";
  head += "\r\n";
  metrics::CountProxyAnswer(status);
  util::IoResult w = co_await WriteString(*client_, head);
  bool client_ok = !w.ec;

  // The body, written as it comes: every piece reaches the client at once. A client that
  // leaves meanwhile ends the relay, even while the upstream is silent.
  Gunzip gunzip;
  util::ConnStream upstream(lease->conn);
  bool upstream_ok = true;
  auto relay_body = [&]() -> asio::awaitable<void> {
    char buf[16384];
    while (!rp.is_done() && upstream_ok) {
      rp.SetBodyBuffer(buf, sizeof buf);
      auto [rec, rn] = co_await http::async_read_some(upstream, lease->buffer, rp, kUseTuple);
      if (rec && rec != http::error::need_buffer) {
        upstream_ok = false;
        break;
      }
      std::size_t got = sizeof buf - rp.BodyRoom();
      if (got == 0) continue;
      std::string decoded;
      std::string_view piece(buf, got);
      if (gzipped) gunzip.Input(piece);
      for (;;) {
        if (gzipped) {
          decoded.clear();
          if (!gunzip.Next(decoded, kDecodedPiece)) {
            upstream_ok = false;
            break;
          }
          piece = decoded;
          if (piece.empty()) break;
        }
        if (client_chunked) {
          std::string chunk = fmt::format("{:x}\r\n", piece.size());
          chunk += piece;
          chunk += "\r\n";
          client_ok = !(co_await WriteString(*client_, chunk)).ec;
        } else {
          client_ok = !(co_await client_->Write(asio::buffer(piece))).ec;
        }
        if (!client_ok || !gzipped) break;
      }
      if (!client_ok || !upstream_ok) break;
    }
    // A gzip stream cut short ends the response as a failure, as Go's reader reports it.
    if (gzipped && upstream_ok && rp.is_done() && !gunzip.Complete()) upstream_ok = false;
    if (client_chunked && client_ok && upstream_ok) {
      std::string last = "0\r\n";
      AppendFields(last, res, res.header_count(), res.size());
      last += "\r\n";
      client_ok = !(co_await WriteString(*client_, last)).ec;
    }
  };
  if (client_ok && !rp.is_done()) {
    auto relayed = co_await (relay_body() || WatchClient());
    if (relayed.index() == 1) client_ok = false;
  }
  bool reusable = client_ok && upstream_ok && rp.is_done() && rp.keep_alive() && !body_cut;
  server_->transport_->Release(std::move(lease), reusable);
  if (body_cut && client_ok) co_await Linger();
  co_return client_ok&& upstream_ok && !close_after && !body_cut && parser.keep_alive();
}

asio::awaitable<void> Exchange::RelayUpgrade(std::uint32_t seq,
                                             std::unique_ptr<Transport::Lease> lease) {
  TakeOver();
  util::ConnPtr up = lease->conn;
  // What each side had already sent goes first.
  if (lease->buffer.size() > 0) co_await WriteString(*client_, TakeAll(lease->buffer));
  if (buffer_.size() > 0) {
    if ((co_await WriteString(*up, TakeAll(buffer_))).ec) {
      server_->Warn(seq, "Unable to use Websocket connection");
    }
  }
  auto pipe = [this, seq, up](util::ConnPtr from, util::ConnPtr to) -> asio::awaitable<void> {
    Error e = co_await util::Pipe(from, to, server_->tunnel_buffers_);
    if (e && e.code() != util::ConnErrc::closed) {
      server_->Warn(seq, fmt::format("Error copying to client: {}", e.message()));
    }
    // When either direction ends, the upstream connection goes.
    up->Close();
    client_->Close();
  };
  co_await (pipe(client_, up) || pipe(up, client_));
  up->Close();
  client_->Close();
  // The upgraded connection counted against its host's limit until now.
  server_->transport_->Release(std::move(lease), false);
}

asio::awaitable<void> ServeClient(std::shared_ptr<ProxyServer> server, util::ConnPtr client) {
  Exchange exchange(std::move(server), std::move(client));
  co_await exchange.Run();
}

}  // namespace bridge::proxyserver
