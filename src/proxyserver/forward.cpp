// The forwarding of one absolute-form request: its head rewritten for the upstream, its body
// passed on, the interim responses and the final one brought back.
#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "metrics/metrics.hpp"
#include "proxyserver/body_framing.hpp"
#include "proxyserver/head_rewrite.hpp"
#include "proxyserver/proxy_connection.hpp"
#include "proxyserver/proxy_core.hpp"
#include "util/net/hostport.hpp"
#include "util/net/uri.hpp"
#include "util/sync/event.hpp"
#include "util/text/text.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using util::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Interim responses that one request may receive, as in Go's transport.
constexpr int kMaxInterimResponses = 5;

RequestFraming RequestFramingOf(const HeadParser<true>& parser) {
  RequestFraming framing;
  if (auto length = parser.content_length()) framing.content_length = *length;
  framing.chunked = parser.chunked();
  return framing;
}

}  // namespace

asio::awaitable<util::IoResult> ProxyConnection::WriteUpstream(util::Conn& upstream,
                                                               asio::const_buffer bytes) {
  (void)upstream.SetWriteDeadline(Clock::now() + server_->settings().idle_timeout);
  co_return co_await upstream.Write(bytes);
}

asio::awaitable<void> ProxyConnection::WatchClient() {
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

asio::awaitable<Error> ProxyConnection::SendRequestBody(RequestParser& parser, util::Conn& upstream,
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
      std::string head = ChunkSizeLine(got);
      util::IoResult w = co_await WriteUpstream(upstream, asio::buffer(head));
      if (!w.ec) w = co_await WriteUpstream(upstream, asio::buffer(buf, got));
      if (!w.ec) w = co_await WriteUpstream(upstream, asio::buffer(kChunkEnd));
      if (w.ec) co_return Error(w.ec);
    } else {
      util::IoResult w = co_await WriteUpstream(upstream, asio::buffer(buf, got));
      if (w.ec) co_return Error(w.ec);
    }
  }
  if (chunked) {
    util::IoResult w = co_await WriteUpstream(upstream, asio::buffer(kLastChunk));
    if (w.ec) co_return Error(w.ec);
  }
  (void)upstream.SetWriteDeadline(util::kNoDeadline);
  co_return Error{};
}

asio::awaitable<ProxyConnection::Sent> ProxyConnection::SendUpstream(std::uint32_t seq,
                                                                     RequestParser& parser,
                                                                     const Route& route,
                                                                     const UpstreamRequest& request,
                                                                     Upstream& upstream) {
  const HttpHead& req = parser.head();
  std::unique_ptr<Transport::Lease>& lease = upstream.lease;
  std::optional<HeadParser<false>>& parser_slot = upstream.response;
  Error error;
  // Expect: 100-continue is answered here, as Go's server does when the body is first read;
  // an upstream's own 100 is then not passed on a second time.
  const bool expect_continue = request.has_body && req.version >= 11 &&
                               ListHas(req.Get(http::field::expect), "100-continue");
  bool sent_continue = false;
  Error write_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Transport::Acquired acquired = co_await server_->transport().Acquire(route, attempt > 0);
    if (acquired.error) {
      if (IsDialRefusal(acquired.error)) {
        server_->Warn(
            seq, fmt::format("Error dialing to {}: {}", util::JoinHostPort(route.host, route.port),
                             acquired.error.message()));
      }
      metrics::AppDialFailures().Increment();
      co_return Sent{Sent::Failed, acquired.error.message()};
    }
    lease = std::move(acquired.lease);
    util::IoResult w = co_await WriteUpstream(*lease->conn, asio::buffer(request.head));
    error = w.ec ? util::NetError("write", *lease->conn, w.ec) : Error();
    if (!error && expect_continue && !sent_continue) {
      sent_continue = true;
      co_await WriteString(*client_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!error && request.has_body) {
      error = co_await SendRequestBody(parser, *lease->conn, request.chunked_body);
      if (error && client_bad_body_) {
        // The upstream got part of a body that will never end properly: it cannot be reused.
        server_->transport().Release(std::move(lease), false);
        co_await RefuseBadRequest();
        co_return Sent{Sent::Ended, {}};
      }
      if (error && !client_gone_) {
        // The upstream may have answered without reading the whole body (a 413, a redirect)
        // and closed: its answer is what the client gets, as from Go's transport.
        upstream.body_cut = true;
        write_error = error;
        error = Error();
      }
    }
    (void)lease->conn->SetWriteDeadline(util::kNoDeadline);
    // After a cut body the answer, if any, is already on its way: it is not waited for long.
    if (upstream.body_cut) {
      (void)lease->conn->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    }
    // Interim (1xx) responses go to the client as they come; the final one follows.
    int interim_responses = 0;
    while (!error) {
      parser_slot.emplace();
      auto& rp = *parser_slot;
      rp.header_limit(static_cast<std::uint32_t>(server_->settings().max_response_header_bytes));
      rp.body_limit(boost::none);
      rp.skip(req.method == http::verb::head);
      // A client that gives up meanwhile ends the wait, as the request's context does in Go.
      util::ConnStream stream(lease->conn);
      auto read_head = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [rec, rn] = co_await http::async_read_header(stream, lease->buffer, rp, kUseTuple);
        co_return rec;
      };
      auto raced = co_await (read_head() || WatchClient());
      if (raced.index() == 1) {
        server_->transport().Release(std::move(lease), false);
        co_return Sent{Sent::Ended, {}};
      }
      if (auto rec = std::get<0>(raced)) {
        if (rec == http::error::header_limit) {
          server_->Warn(seq,
                        fmt::format("Refused a response head of more than {} bytes from {}",
                                    server_->settings().max_response_header_bytes, route.Key()));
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
        co_await WriteString(*client_, PassedOnHead(rp.head()));
      }
    }
    if (upstream.body_cut) (void)lease->conn->SetReadDeadline(util::kNoDeadline);
    if (error && upstream.body_cut) error = write_error;
    if (!error) break;
    // A reused connection that the server had closed meanwhile: once more on a fresh one, as
    // Go's transport does, only for a request that can be sent again without a side effect
    // and only when no byte of a response came.
    const bool response_began =
        lease->buffer.size() > 0 || (parser_slot && parser_slot->got_some());
    bool retry =
        attempt == 0 && lease->reused && !response_began && Replayable(req, request.has_body);
    server_->transport().Release(std::move(lease), false);
    if (!retry) co_return Sent{Sent::Failed, error.message()};
  }
  if (error) co_return Sent{Sent::Failed, error.message()};
  co_return Sent{Sent::Answered, {}};
}

asio::awaitable<bool> ProxyConnection::Forward(std::uint32_t seq, RequestParser& parser) {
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
  if (route.proxy) {
    // Checked for every request, before a connection to the proxy is taken or made.
    Error refused = co_await server_->CheckThroughApplicationProxy(client_->get_executor(),
                                                                   route.host, route.port);
    if (refused) {
      server_->Warn(
          seq, fmt::format("Error dialing to {}: {}", util::JoinHostPort(route.host, route.port),
                           refused.message()));
      metrics::AppDialFailures().Increment();
      co_return co_await fail(refused.message());
    }
  }

  // The request for upstream: hop-by-hop and proxy fields removed.
  const UpstreamRequest request =
      RewriteRequest(req, *url, route.proxy && route.scheme == "http", RequestFramingOf(parser));
  Upstream upstream;
  Sent sent = co_await SendUpstream(seq, parser, route, request, upstream);
  if (sent.outcome == Sent::Ended) co_return false;
  if (sent.outcome == Sent::Failed) co_return co_await fail(sent.error);
  std::unique_ptr<Transport::Lease>& lease = upstream.lease;
  auto& rp = *upstream.response;
  const HttpHead& res = rp.head();
  if (res.status == 101 && !(request.websocket && IsWebSocketHandshake(res))) {
    // A switch that the request did not ask for: the connection speaks something else now.
    std::string asked = request.websocket ? "websocket" : "";
    std::string offered = util::AsciiLower(res.Get(http::field::upgrade));
    server_->transport().Release(std::move(lease), false);
    co_return co_await fail(fmt::format("backend tried to switch protocol {} when {} was requested",
                                        util::Quote(offered), util::Quote(asked)));
  }
  if (res.status == 101) {
    metrics::CountProxyAnswer(101);
    co_await WriteString(*client_, PassedOnHead(res));
    live_.SetState("upgraded connection");
    TakeOver();
    co_await RelayUpgrade(Relay(seq), client_, buffer_, server_->transport(), std::move(lease));
    co_return false;
  }

  ResponseContext context;
  context.request_version = req.version;
  context.ask_gzip = request.ask_gzip;
  context.body_expected = !rp.is_done();
  context.has_length = rp.content_length().has_value();
  context.body_cut = upstream.body_cut;
  context.client_keep_alive = parser.keep_alive();
  const ClientResponse response = RewriteResponse(res, context);
  metrics::CountProxyAnswer(res.status);
  util::IoResult w = co_await WriteString(*client_, response.head);
  bool client_ok = !w.ec;

  // The body, written as it comes: every piece reaches the client at once. A client that
  // leaves meanwhile ends the relay, even while the upstream is silent.
  ResponseBodyFramer framer(response.gzipped, response.client_chunked);
  util::ConnStream stream(lease->conn);
  bool upstream_ok = true;
  auto relay_body = [&]() -> asio::awaitable<void> {
    char buf[16384];
    while (!rp.is_done() && upstream_ok) {
      rp.SetBodyBuffer(buf, sizeof buf);
      auto [rec, rn] = co_await http::async_read_some(stream, lease->buffer, rp, kUseTuple);
      if (rec && rec != http::error::need_buffer) {
        upstream_ok = false;
        break;
      }
      std::size_t got = sizeof buf - rp.BodyRoom();
      if (got == 0) continue;
      framer.Input(std::string_view(buf, got));
      for (;;) {
        ResponseBodyFramer::Output out = framer.Next();
        if (!out.ok) {
          upstream_ok = false;
          break;
        }
        if (out.bytes.empty()) break;
        client_ok = !(co_await client_->Write(asio::buffer(out.bytes))).ec;
        if (!client_ok) break;
      }
      if (!client_ok || !upstream_ok) break;
    }
    // A gzip stream cut short ends the response as a failure, as Go's reader reports it.
    if (upstream_ok && rp.is_done() && !framer.Complete()) upstream_ok = false;
    if (response.client_chunked && client_ok && upstream_ok) {
      client_ok = !(co_await WriteString(*client_, LastChunkWithTrailers(res))).ec;
    }
  };
  if (client_ok && !rp.is_done()) {
    auto relayed = co_await (relay_body() || WatchClient());
    if (relayed.index() == 1) client_ok = false;
  }
  bool reusable = client_ok && upstream_ok && rp.is_done() && rp.keep_alive() && !upstream.body_cut;
  server_->transport().Release(std::move(lease), reusable);
  if (upstream.body_cut && client_ok) co_await Linger();
  co_return client_ok&& upstream_ok && !response.close_after && !upstream.body_cut &&
      parser.keep_alive();
}

}  // namespace bridge::proxyserver
