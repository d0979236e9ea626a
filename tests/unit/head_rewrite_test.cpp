// The heads that the local proxy writes, byte by byte, from heads as the parser reads them.
#include "proxyserver/head_rewrite.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "util/net/uri.hpp"

namespace bridge::proxyserver {
namespace {

// Parses a whole head; the body, if any, is not read.
template <bool isRequest>
void ParseHead(HeadParser<isRequest>& parser, std::string_view bytes) {
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  ASSERT_TRUE(parser.is_header_done()) << bytes << ec.message();
}

TEST(HeadRewrite, ClassifiesRequests) {
  struct Case {
    const char* method;
    const char* target;
    decltype(RequestKind::kind) kind;
    const char* destination;
  };
  const Case cases[] = {
      {"CONNECT", "app.test:443", RequestKind::Tunnel, "app.test:443"},
      {"CONNECT", "app.test", RequestKind::Tunnel, "app.test:80"},
      {"CONNECT", "[::1]", RequestKind::Tunnel, "[::1]:80"},
      {"CONNECT", "app.test:", RequestKind::Tunnel, "app.test::80"},
      {"GET", "http://app.test/x", RequestKind::Forward, ""},
      {"GET", "/x", RequestKind::NonProxy, ""},
  };
  for (const auto& c : cases) {
    RequestKind r = ClassifyRequest(c.method, c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    EXPECT_EQ(r.destination, c.destination) << c.target;
  }
}

TEST(HeadRewrite, RequestForUpstream) {
  struct Case {
    const char* in;
    bool to_proxy;
    const char* out;
  };
  const Case cases[] = {
      // Origin form; the proxy asks for gzip in place of the client's codings.
      {"GET http://a.test/p?q=1 HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: br\r\n\r\n", false,
       "GET /p?q=1 HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: gzip\r\n\r\n"},
      // Hop-by-hop fields, those that Connection names and proxy fields go; Host is added.
      {"GET http://a.test:8080 HTTP/1.0\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: 5\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
       "X-End: 2\r\n\r\n",
       false, "GET / HTTP/1.1\r\nX-End: 2\r\nHost: a.test:8080\r\nAccept-Encoding: gzip\r\n\r\n"},
      // Absolute form to an application proxy; no gzip for HEAD or Range.
      {"HEAD http://a.test/p HTTP/1.1\r\nHost: a.test\r\n\r\n", true,
       "HEAD http://a.test/p HTTP/1.1\r\nHost: a.test\r\n\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", false,
       "GET / HTTP/1.1\r\nRange: bytes=0-1\r\nHost: a.test\r\n\r\n"},
      // Bodies: their length, their codings, or a zero length for methods that expect one.
      {"POST http://a.test/u HTTP/1.1\r\nContent-Length: 5\r\nHost: a.test\r\n\r\n", false,
       "POST /u HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"},
      {"PUT http://a.test/u HTTP/1.1\r\nHost: a.test\r\n\r\n", false,
       "PUT /u HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
      {"POST http://a.test/u HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       false,
       "POST /u HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: gzip\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n"},
      // A WebSocket handshake keeps its Connection and Upgrade fields.
      {"GET http://a.test/ws HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n",
       false,
       "GET /ws HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& c : cases) {
    HeadParser<true> parser;
    ParseHead(parser, c.in);
    auto url = util::ParseUri(parser.head().target);
    ASSERT_TRUE(url) << c.in;
    RequestFraming framing;
    if (auto length = parser.content_length()) framing.content_length = *length;
    framing.chunked = parser.chunked();
    UpstreamRequest r = RewriteRequest(parser.head(), *url, c.to_proxy, framing);
    EXPECT_EQ(r.head, c.out);
  }
}

TEST(HeadRewrite, ResponseForClient) {
  struct Case {
    const char* in;
    ResponseContext context;
    const char* out;
    bool gzipped;
    bool chunked;
    bool close_after;
  };
  //  ResponseContext: request_version, ask_gzip, body_expected, has_length, body_cut,
  //  client_keep_alive.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\nKeep-Alive: t=5\r\n"
       "X-A: 1\r\n\r\n",
       {11, true, true, true, false, true},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: 1\r\n\r\n",
       false,
       false,
       false},
      // A decoded body has no length: chunked, with its trailers announced.
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\nTrailer: X-T, X-U\r\n"
       "X-B: 2\r\n\r\n",
       {11, true, true, true, false, true},
       "HTTP/1.1 200 OK\r\nX-B: 2\r\nTrailer: X-T, X-U\r\nTransfer-Encoding: chunked\r\n\r\n",
       true,
       true,
       false},
      // Gzip that the proxy did not ask for stays as it is.
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n",
       {11, false, true, true, false, true},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n",
       false,
       false,
       false},
      // An HTTP/1.0 client gets a body of unknown length up to the connection's end.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\nX-C: 3\r\n\r\n",
       {10, true, true, false, false, true},
       "HTTP/1.0 200 OK\r\nX-C: 3\r\nConnection: close\r\n\r\n",
       false,
       false,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       {11, true, false, true, false, true},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n\r\n",
       {11, true, false, false, false, true},
       "HTTP/1.1 304 Not Modified\r\n\r\n",
       true,
       false,
       false},
      // Fields that Connection names go; a cut request body or a closing client closes.
      {"HTTP/1.1 413 Payload Too Large\r\nConnection: X-Hop\r\nX-Hop: 1\r\nContent-Length: "
       "0\r\n\r\n",
       {11, true, false, true, true, true},
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false,
       false,
       false},
      {"HTTP/1.1 204 No Content\r\n\r\n",
       {11, true, false, false, false, false},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    HeadParser<false> parser;
    ParseHead(parser, c.in);
    ClientResponse r = RewriteResponse(parser.head(), c.context);
    EXPECT_EQ(r.head, c.out);
    EXPECT_EQ(r.gzipped, c.gzipped) << c.in;
    EXPECT_EQ(r.client_chunked, c.chunked) << c.in;
    EXPECT_EQ(r.close_after, c.close_after) << c.in;
  }
}

TEST(HeadRewrite, InterimAndSwitchingHeadsPassOnWhole) {
  for (const char* head : {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nLink: </a.js>\r\n\r\n",
                           "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\n\r\n"}) {
    HeadParser<false> parser;
    ParseHead(parser, head);
    EXPECT_EQ(PassedOnHead(parser.head()), head);
  }
}

}  // namespace
}  // namespace bridge::proxyserver
