/*
 * Turns parsed heads into the text that is sent on, and settles how each body is framed.
 * ClassifyRequest picks between tunnel, forward and neither; RewriteRequest writes the upstream
 * head and reports in ask_gzip whether gzip was requested. ResponseContext carries that flag to
 * RewriteResponse, which needs it to tell a body it must have decoded from one that passes
 * unchanged. Both rewriters copy the fields that may travel on and write framing fields of their
 * own. Nothing is kept between calls.
 */
#include "proxyserver/head_rewrite.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/net/uri.hpp"
#include "util/text/text.hpp"

namespace bridge::proxyserver {

namespace http = boost::beast::http;

namespace {

// Strips only spaces and tabs, the optional whitespace of HTTP. The result is a view into the
// caller's text, empty when that is all blanks.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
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
      // Without a comma, substr(0, npos) takes the rest of the list. "close, X-Foo" gives "close"
      // and then "x-foo"; empty elements, as in "a,,b", are skipped.
      std::string_view name = Trim(list.substr(0, comma));
      if (!name.empty()) names.insert(util::AsciiLower(name));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return names;
}

// The empty test comes first to spare a lower-case copy of every field name when no Connection
// field names anything.
bool Named(const std::unordered_set<std::string>& names, std::string_view name) {
  return !names.empty() && names.count(util::AsciiLower(name)) > 0;
}

}  // namespace

RequestKind ClassifyRequest(std::string_view method, std::string_view target) {
  RequestKind r;
  if (method == "CONNECT") {
    r.kind = RequestKind::Tunnel;
    r.destination = std::string(target);
    // Port 80 unless the target ends in ":digits".
    std::size_t colon = r.destination.rfind(':');
    // all_of is true on an empty range, hence the size test before it. For "[::1]" the last colon
    // is followed by "1]", which is not all digits, so the destination becomes "[::1]:80".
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

// The version is major * 10 + minor, so 10 gives "HTTP/1.0" and 11 gives "HTTP/1.1".
std::string ProtocolOf(unsigned version) {
  if (version / 10 == 0) return "HTTP/1.1";
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

std::string SimpleResponse(unsigned version, int status, std::string_view reason,
                           std::string_view body, bool close) {
  // The Connection line brings its own line end, so when it is left out the next "\r\n" still
  // closes the head.
  return fmt::format(
      "{} {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Length: {}\r\n{}\r\n{}",
      ProtocolOf(version), status, reason, body.size(), close ? "Connection: close\r\n" : "", body);
}

// Only the list is lowered, so `token` must be passed in lower case. Whole elements are compared:
// "upgrade-x" does not match "upgrade".
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (util::AsciiLower(Trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// An absent field reads as an empty list, so both fields have to be there.
bool IsWebSocketHandshake(const HttpHead& head) {
  return ListHas(head.Get(http::field::connection), "upgrade") &&
         ListHas(head.Get(http::field::upgrade), "websocket");
}

// A body rules out a replay whatever the method. Without one, an idempotency key lets other
// methods, such as POST, be repeated; only its presence counts, not its value.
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

UpstreamRequest RewriteRequest(const HttpHead& req, boost::urls::url_view url,
                               bool absolute_to_proxy, RequestFraming framing) {
  UpstreamRequest out;
  std::string& head = out.head;
  head = req.method_text;
  head += ' ';
  if (absolute_to_proxy) {
    head += req.target;
  } else {
    std::string_view path = url.encoded_path();
    head += path.empty() ? std::string_view("/") : path;
    if (url.has_query()) head.append("?").append(url.encoded_query());
  }
  head += " HTTP/1.1\r\n";
  out.websocket = IsWebSocketHandshake(req);
  const std::unordered_set<std::string> hop_by_hop = NamedByConnection(req);
  bool has_host = false;
  for (std::size_t i = 0; i < req.header_count(); ++i) {
    HttpHead::Field field = req.at(i);
    switch (field.id) {
      // Accept-Encoding is dropped so that ask_gzip alone decides what is requested.
      // Content-Length and Transfer-Encoding are written again below from `framing`; copying them
      // too would send them twice. In this switch `continue` drops the field and `break` keeps it.
      case http::field::accept_encoding:
      case http::field::proxy_connection:
      case http::field::proxy_authenticate:
      case http::field::proxy_authorization:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::keep_alive:
        continue;
      case http::field::connection:
        if (!out.websocket) continue;
        break;
      default:
        // A handshake's Connection field names Upgrade, so this test would remove the very field
        // that the handshake needs.
        if (!out.websocket && Named(hop_by_hop, field.name)) continue;
        break;
    }
    has_host = has_host || field.id == http::field::host;
    head.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  // HTTP/1.1 requires a Host field, which an HTTP/1.0 client may have left out.
  if (!has_host) head.append("Host: ").append(url.encoded_host_and_port()).append("\r\n");
  // The transport asks for gzip itself, and decodes it, unless HEAD or Range.
  out.ask_gzip = req.method != http::verb::head && !req.Has(http::field::range);
  if (out.ask_gzip) head += "Accept-Encoding: gzip\r\n";
  // A known length wins over `chunked`. A length of 0 means no body, yet "Content-Length: 0" is
  // still written below; with no length and `chunked` set, both flags become true.
  out.has_body = framing.content_length ? *framing.content_length > 0 : framing.chunked;
  out.chunked_body = out.has_body && !framing.content_length;
  if (framing.content_length) {
    head += fmt::format("Content-Length: {}\r\n", *framing.content_length);
  } else if (out.chunked_body) {
    // The body is chunked again on its way; other codings ("gzip, chunked") stay with it.
    head.append("Transfer-Encoding: ")
        .append(req.Get(http::field::transfer_encoding))
        .append("\r\n");
  } else if (req.method == http::verb::post || req.method == http::verb::put ||
             req.method == http::verb::patch) {
    // As Go's transport does: servers may refuse these without a length (411).
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return out;
}

ClientResponse RewriteResponse(const HttpHead& res, const ResponseContext& context) {
  ClientResponse out;
  // Only a lone "gzip" counts. Any other coding, or gzip that the proxy did not ask for, goes to
  // the client as it came.
  out.gzipped =
      context.ask_gzip && util::AsciiLower(res.Get(http::field::content_encoding)) == "gzip";
  // The upstream length counts compressed bytes, and the decoded size is unknown until the body
  // ends. A gzip body of 500 bytes thus goes chunked to a client of version 11, while for version
  // 10 the connection's close marks its end.
  const bool known_length = context.has_length && !out.gzipped;
  out.client_chunked = context.body_expected && !known_length && context.request_version >= 11;
  out.close_after = context.body_expected && !known_length && !out.client_chunked;
  std::string& head = out.head;
  head = fmt::format("{} {} {}\r\n", ProtocolOf(context.request_version), res.status, res.reason);
  const std::unordered_set<std::string> hop_by_hop = NamedByConnection(res);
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
      // Both fields describe the compressed bytes and would be false for a decoded body. Otherwise
      // they stay, even if Connection names them, since a body of known length relies on the
      // copied Content-Length.
      case http::field::content_length:
        if (out.gzipped) continue;
        break;
      default:
        if (Named(hop_by_hop, field.name)) continue;
        break;
    }
    head.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  // Fields that arrive after the body are its trailers, announced or not.
  std::vector<std::string> trailer_names;
  for (std::string_view list = res.Get(http::field::trailer); !list.empty();) {
    std::size_t comma = list.find(',');
    std::string_view name = Trim(list.substr(0, comma));
    if (!name.empty()) trailer_names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Only the chunked coding has room for trailers, so they are not announced for a body framed
  // otherwise.
  if (!trailer_names.empty() && out.client_chunked) {
    std::string joined;
    for (const auto& n : trailer_names)
      joined += (joined.empty() ? "" : ", ") + n;
    head += fmt::format("Trailer: {}\r\n", joined);
  }
  const int status = res.status;
  // A decoded body has no length of its own; an empty one is framed with a zero length.
  if (out.gzipped && !context.body_expected && status != 204 && status != 304) {
    head += "Content-Length: 0\r\n";
  }
  if (out.client_chunked) head += "Transfer-Encoding: chunked\r\n";
  // Besides a body that ends by closing, a cut request body also ends the connection, as does a
  // client that does not want it kept.
  if (out.close_after || context.body_cut || !context.client_keep_alive) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return out;
}

// Nothing is filtered, so the Connection and Upgrade fields of a 101 reach the client, which needs
// them to complete the switch.
std::string PassedOnHead(const HttpHead& res) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, res.reason);
  for (std::size_t i = 0; i < res.size(); ++i) {
    HttpHead::Field f = res.at(i);
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  head += "\r\n";
  return head;
}

}  // namespace bridge::proxyserver
