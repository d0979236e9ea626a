// The heads that the local proxy writes, made from the heads it reads: what a request asks of
// the proxy, the request as it goes upstream, and the response as it goes back to the client.
// Pure functions of the parsed head and the settings of the exchange; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "proxyserver/http_head.hpp"

namespace bridge::proxyserver {

// What a request head asks of the proxy.
struct RequestKind {
  enum { Tunnel, Forward, NonProxy } kind = NonProxy;
  std::string destination;  // "host:port" for a tunnel (":80" added when it has no port)
};
RequestKind ClassifyRequest(std::string_view method, std::string_view target);

// "HTTP/major.minor" of a request's version; a request of major version 0 is answered as 1.1.
std::string ProtocolOf(unsigned version);

// A plain-text answer of the proxy itself, with "Connection: close" when `close`.
std::string SimpleResponse(unsigned version, int status, std::string_view reason,
                           std::string_view body, bool close);

// Whether a comma-separated header list holds `token` (trimmed, any case).
bool ListHas(std::string_view list, std::string_view token);

bool IsWebSocketHandshake(const HttpHead& head);

// Whether a request may be sent again after a failure on a reused connection, as Go's transport
// decides it.
bool Replayable(const HttpHead& req, bool has_body);

// How the client framed its request body, as the parser read it.
struct RequestFraming {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// The request head for upstream and what it promises about the rest of the exchange.
struct UpstreamRequest {
  std::string head;
  bool websocket = false;     // a WebSocket handshake: its Connection and Upgrade fields stay
  bool ask_gzip = false;      // gzip was asked for, and a gzip body is decoded for the client
  bool has_body = false;      // a body follows the head
  bool chunked_body = false;  // and it goes chunked
};

// The request `req` for `url` (its target parsed), hop-by-hop and proxy fields removed: in
// absolute form when it goes to an application proxy over plain HTTP, else in origin form.
UpstreamRequest RewriteRequest(const HttpHead& req, boost::urls::url_view url,
                               bool absolute_to_proxy, RequestFraming framing);

// What the proxy knows of a response when it writes its head for the client.
struct ResponseContext {
  unsigned request_version = 11;
  bool ask_gzip = false;          // the request went with "Accept-Encoding: gzip" of the proxy
  bool body_expected = false;     // the response has a body still to read
  bool has_length = false;        // the upstream gave the body a Content-Length
  bool body_cut = false;          // the upstream stopped taking the request body
  bool client_keep_alive = true;  // the client's request lets the connection go on
};

// The response head for the client and how its body is framed.
struct ClientResponse {
  std::string head;
  bool gzipped = false;         // the body is gzip decoded on its way
  bool client_chunked = false;  // the body goes chunked
  bool close_after = false;     // the body ends with the connection
};

ClientResponse RewriteResponse(const HttpHead& res, const ResponseContext& context);

// An interim (1xx) or 101 response as it is passed on: "HTTP/1.1", its status and all fields.
std::string PassedOnHead(const HttpHead& res);

}  // namespace bridge::proxyserver
