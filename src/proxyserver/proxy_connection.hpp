// One client connection of the local proxy: its requests one after the other, each tunnelled
// (CONNECT), forwarded (absolute form, gzip decoded, WebSocket upgrades relayed) or refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxyserver/head_rewrite.hpp"
#include "proxyserver/http_head.hpp"
#include "proxyserver/transport.hpp"
#include "proxyserver/tunnel.hpp"
#include "trace/live_tasks.hpp"
#include "util/error/error.hpp"
#include "util/net/conn.hpp"
#include "util/net/conn_stream.hpp"

namespace bridge::proxyserver {

class ProxyCore;

// Serves `client` until it closes, is taken over by a tunnel, or fails.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<ProxyCore> server,
                                             util::ConnPtr client);

class ProxyConnection {
 public:
  ProxyConnection(std::shared_ptr<ProxyCore> server, util::ConnPtr client);

  // The connection loop: reads each request head and hands it on, until the connection ends.
  boost::asio::awaitable<void> Run();

 private:
  using RequestParser = HeadParser<true>;

  // Returns whether the client connection goes on with another request.
  boost::asio::awaitable<bool> Forward(std::uint32_t seq, RequestParser& parser);

  // The upstream connection of a forwarded request and the head of its final response.
  struct Upstream {
    std::unique_ptr<Transport::Lease> lease;
    std::optional<HeadParser<false>> response;
    // The upstream stopped taking the body; the client's connection cannot carry another
    // request.
    bool body_cut = false;
  };
  struct Sent {
    enum { Answered, Failed, Ended } outcome;
    std::string error;  // Failed: the text of the proxy's 500 answer
  };
  // Sends the request (again once, on a fresh connection, when a reused one fails before any
  // answer) and reads up to the final response's head, passing interim responses on. Answered:
  // `upstream` holds the lease and the head. Ended: the client has its answer, or has gone.
  boost::asio::awaitable<Sent> SendUpstream(std::uint32_t seq, RequestParser& parser,
                                            const Route& route, const UpstreamRequest& request,
                                            Upstream& upstream);
  boost::asio::awaitable<bool> DiscardBody(RequestParser& parser);
  // Before closing after a refused request: half-closes and reads what still comes for a
  // moment. Closing with the client's bytes unread would send a reset, which can destroy the
  // answer on its way; Go's server waits likewise.
  boost::asio::awaitable<void> Linger();
  // Answers 400 to a request that cannot be read on, then lingers; the connection closes after.
  boost::asio::awaitable<void> RefuseBadRequest();
  // Completes when the client's side ends while the proxy waits for the upstream; never (until
  // cancelled) once the client sends more.
  boost::asio::awaitable<void> WatchClient();
  boost::asio::awaitable<util::Error> SendRequestBody(RequestParser& parser, util::Conn& upstream,
                                                      bool chunked);
  // An upstream that takes no byte of the request for the idle time-out fails the request:
  // without it, an upstream that stops reading would hold the exchange and its slot forever,
  // unnoticed by a client that has given up.
  boost::asio::awaitable<util::IoResult> WriteUpstream(util::Conn& upstream,
                                                       boost::asio::const_buffer bytes);
  // Waits, at most `idle_timeout`, for the first bytes of the next request on a kept-alive
  // connection; false when the connection ended or idled out instead.
  boost::asio::awaitable<bool> AwaitNextRequest(std::chrono::nanoseconds idle_timeout);
  // The client connection leaves the HTTP server: no longer tracked, no time limits.
  void TakeOver();
  RelaySetup Relay(std::uint32_t seq);

  std::shared_ptr<ProxyCore> server_;
  util::ConnPtr client_;
  util::ConnStream stream_;
  // Bounded: a request head, a chunk's size line or a trailer cannot grow it past the head's
  // limit and a read's worth.
  boost::beast::flat_buffer buffer_;
  bool taken_over_ = false;
  // The client's side has ended or failed: it is never read again.
  bool client_gone_ = false;
  // The request body broke its framing: the answer is 400 and the connection closes.
  bool client_bad_body_ = false;
  trace::LiveTask live_;
};

}  // namespace bridge::proxyserver
