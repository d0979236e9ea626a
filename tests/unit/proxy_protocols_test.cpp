// The SOCKS5 and CONNECT exchanges as bytes, and the address helpers they use.
#include <gtest/gtest.h>

#include "util/net/hostport.hpp"
#include "util/net/http_connect_dialer.hpp"
#include "util/net/idna.hpp"
#include "util/net/socks5.hpp"

namespace bridge {
namespace {

using namespace util::socks5;

// Brackets are stripped from the host, and a second colon is accepted only inside them. An empty
// host is valid; a missing port is not.
TEST(HostPort, GoSplittingRules) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":8080", "", "8080", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"a:1;b:2", "", "", "address a:1;b:2: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]]:80", "", "", "address [::1]]:80: missing port in address"},
  };
  for (const auto& c : cases) {
    util::HostPort hp = util::SplitHostPort(c.in);
    EXPECT_EQ(hp.error.failed() ? hp.error.message() : "", c.error) << c.in;
    // Host and port are compared only on success; the failing rows leave them blank.
    if (!hp.error) {
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
  // The reverse of the split: a host that contains colons gets its brackets back.
  EXPECT_EQ(util::JoinHostPort("::1", "1080"), "[::1]:1080");
  EXPECT_EQ(util::ParsePort("65535"), 65535);
  // One above the largest port. Failure is -1, a value no port can have.
  EXPECT_EQ(util::ParsePort("65536"), -1);
  EXPECT_EQ(util::ParsePort("8a"), -1);
}

TEST(Idna, NonAsciiLabelsOnly) {
  EXPECT_EQ(util::ToAsciiHost("example.com"), "example.com");
  // The literal is split because a hex escape takes in all the hex digits that follow: the c of
  // "cher" would otherwise become part of \xBC.
  EXPECT_EQ(util::ToAsciiHost("b\xC3\xBC"
                              "cher.example"),
            "xn--bcher-kva.example");
  EXPECT_EQ(util::ToAsciiHost("\xE4\xBE\x8B\xE3\x81\x88.jp"), "xn--r8jz45g.jp");
  // The byte FF does not occur in UTF-8, so there is no result instead of a guess.
  EXPECT_FALSE(util::ToAsciiHost("bad\xff.example"));
}

TEST(Socks5, RequestBytes) {
  // Version 5, the number of methods, then the methods: 0 for no authentication and, with
  // credentials, also 2 for user name and password. The explicit lengths keep the zero bytes.
  EXPECT_EQ(Greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(Greeting(true), std::string("\x05\x02\x00\x02", 4));

  struct Case {
    const char* address;
    std::string bytes;
    const char* error;
  };
  // After version, command and a reserved zero comes the address type: 1 for IPv4, 4 for IPv6, 3
  // for a name led by its length (0x0b is 11, for example.com). The port ends the request, high
  // byte first: 8080 is 1f 90 and 443 is 01 bb.
  const Case cases[] = {
      {"10.1.2.3:80", std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50", 10), ""},
      {"[::1]:443", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x01\xbb",
       ""},
      {"example.com:8080", std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + "\x1f\x90", ""},
      {"example.com", "", "address example.com: missing port in address"},
      {"example.com:99999", "", "port number out of range 99999"},
  };
  for (const auto& c : cases) {
    Bytes b = ConnectRequest(c.address);
    EXPECT_EQ(b.error.failed() ? b.error.message() : "", c.error) << c.address;
    // Also compared for the failing rows, where it must be empty: an error leaves no partly built
    // request behind.
    EXPECT_EQ(b.bytes, c.bytes) << c.address;
  }
  // The name's length travels in one byte, so 255 characters is the longest that fits.
  EXPECT_EQ(ConnectRequest(std::string(256, 'a') + ":80").error.message(), "FQDN too long");
  EXPECT_FALSE(ConnectRequest(std::string(255, 'a') + ":80").error);

  EXPECT_EQ(AuthRequest({"u", "pw"}).bytes, std::string("\x01\x01u\x02pw", 6));
  // User name and password carry one-byte lengths as well, so 256 characters fail for either, and
  // so does an empty user name.
  for (const Credentials& bad : {Credentials{"", "x"}, Credentials{std::string(256, 'u'), "x"},
                                 Credentials{"u", std::string(256, 'p')}}) {
    EXPECT_TRUE(AuthRequest(bad).error);
  }
}

TEST(Socks5, ReplyChecks) {
  EXPECT_EQ(CheckMethodSelection(4, 0, false).message(), "unexpected protocol version 4");
  EXPECT_EQ(CheckMethodSelection(5, 0xFF, true).message(), "no acceptable authentication methods");
  EXPECT_FALSE(CheckMethodSelection(5, 0x00, true));  // no sub-negotiation
  EXPECT_FALSE(CheckMethodSelection(5, 0x02, true));
  // With credentials the greeting offers 0 and 2, so a proxy that picks 1 has chosen something it
  // was not offered.
  EXPECT_TRUE(CheckMethodSelection(5, 0x01, true));
  EXPECT_FALSE(CheckMethodSelection(5, 0x01, false));  // without credentials anything but FF
  // The arguments are version and status. This step has its own version number, 1, so a 5 fails
  // even with status 0, the value for success.
  EXPECT_TRUE(CheckAuthReply(1, 1));
  EXPECT_TRUE(CheckAuthReply(5, 0));
  EXPECT_FALSE(CheckAuthReply(1, 0));

  struct Case {
    std::string data;
    std::size_t needed;
    bool complete;
    const char* error;
  };
  const std::string ok4("\x05\x00\x00\x01", 4);
  // needed is the total size known so far, not the bytes still missing. It starts at the 4-byte
  // header, then IPv4 gives 4 + 4 + 2 = 10 and IPv6 4 + 16 + 2 = 22. A name needs 5 until its
  // length byte is there, then 5 + 3 + 2 = 10 for "abc". The failing rows show that a bad header
  // is reported at once, without waiting for the address.
  const Case cases[] = {
      {std::string("\x05\x00", 2), 4, false, ""},
      {ok4, 10, false, ""},
      {ok4 + std::string(6, '\0'), 10, true, ""},
      {std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0'), 22, true, ""},
      {std::string("\x05\x00\x00\x03", 4), 5, false, ""},
      {std::string("\x05\x00\x00\x03\x03", 5) + "abc" + std::string("\x00\x50", 2), 10, true, ""},
      {std::string("\x05\x05\x00\x01", 4), 4, false,
       "connect request rejected: connection refused (reply code 5)"},
      {std::string("\x04\x00\x00\x01", 4), 4, false, "unexpected protocol version 4"},
      {std::string("\x05\x00\x01\x01", 4), 4, false, "non-zero reserved field"},
      {std::string("\x05\x00\x00\x07", 4), 4, false, "unknown address type 7"},
  };
  for (const auto& c : cases) {
    ReplyStatus s = ParseReply(c.data);
    EXPECT_EQ(s.error.failed() ? s.error.message() : "", c.error);
    if (!s.error) {
      EXPECT_EQ(s.needed, c.needed);
      EXPECT_EQ(s.complete, c.complete);
    }
  }
  // A refusal by the proxy is not worded like a refused TCP connection.
  EXPECT_EQ(ParseReply(std::string("\x05\x05\x00\x01", 4))
                .error.message()
                .find("connect: connection refused"),
            std::string::npos);
}

TEST(Connect, RequestAndResponse) {
  EXPECT_EQ(
      util::http_connect::BuildConnectRequest("app.test:443").bytes,
      "CONNECT app.test:443 HTTP/1.1\r\nHost: app.test:443\r\nUser-Agent: tandrel-bridge\r\n\r\n");
  // Again split before the c of "cher". The converted name goes into the request line, and the
  // first 40 characters reach just past "HTTP/1.".
  EXPECT_EQ(util::http_connect::BuildConnectRequest("b\xC3\xBC"
                                                    "cher.example:80")
                .bytes.substr(0, 40),
            "CONNECT xn--bcher-kva.example:80 HTTP/1.");
  EXPECT_EQ(util::http_connect::BuildConnectRequest("[::1]:80").bytes.substr(0, 22),
            "CONNECT [::1]:80 HTTP/");
  // A space would end the target early in the request line, and a line break would start a header
  // of the host's own making, so both give an error and not a request.
  EXPECT_TRUE(util::http_connect::BuildConnectRequest("a b:80").error);
  EXPECT_TRUE(util::http_connect::BuildConnectRequest("x\r\nEvil: 1:80").error);

  struct Case {
    std::string data;
    bool complete;
    int status;
    const char* text;
    const char* error;
  };
  // A head without its blank line is incomplete but no error, so more can be read. Bare line feeds
  // are accepted, and a missing reason leaves just "204". Codes such as 201 come back unjudged.
  // Without a size limit, the 70000 bytes that hold no line end would count as incomplete and
  // reading would go on.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nTUNNEL", true, 200, "200 Connection established",
       ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", true, 200, "200 OK", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", true, 201, "201 Created", ""},
      {"HTTP/1.1 204\n\n", true, 204, "204", ""},
      {"HTTP/1.1 200 OK\r\n", false, 0, "", ""},
      {"garbage\r\n\r\n", false, 0, "", "malformed HTTP response \"garbage\""},
      {"HTTP/1.1 20x OK\r\n\r\n", false, 0, "", "malformed HTTP status code \"20x\""},
      {"HTXP/1.1 200 OK\r\n\r\n", false, 0, "", "malformed HTTP version \"HTXP/1.1\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, 0, "", "malformed MIME header line: no colon"},
      {std::string(70000, 'x'), false, 0, "", "proxy response head too large"},
  };
  for (const auto& c : cases) {
    util::http_connect::ConnectResponse r = util::http_connect::ParseConnectResponse(c.data);
    EXPECT_EQ(r.error.failed() ? r.error.message() : "", c.error) << c.data.substr(0, 30);
    EXPECT_EQ(r.complete, c.complete) << c.data.substr(0, 30);
    // Until the head is complete there is no status to compare.
    if (r.complete) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.status_text, c.text);
    }
  }
  auto r = util::http_connect::ParseConnectResponse("HTTP/1.1 200 OK\r\n\r\nTUNNEL");
  // 15 characters of status line plus the two line ends make 19. What follows, "TUNNEL", already
  // belongs to the tunnelled stream and not to the head.
  EXPECT_EQ(r.head_size, 19u);
}

}  // namespace
}  // namespace bridge
