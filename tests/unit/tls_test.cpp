// The TLS client over any Conn, against an in-process server with a test certificate.
#include "util/net/tls_conn.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "support/async.hpp"
#include "support/tls.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using testing::TlsOver;

const testing::TestTls& Tls() {
  static const testing::TestTls tls = testing::MakeTestTls();
  return tls;
}

// Both ends see their records arrive one byte per read: every partial-record path runs.
TEST(Tls, HandshakeAndDataOverATransportThatDeliversOneByteAtATime) {
  asio::io_context io;
  auto [a, b] = testing::TcpPair(io);
  auto client = MakeTlsClient(testing::Chunked(a, 1), Tls().client, "localhost");
  auto server = MakeTlsServer(testing::Chunked(b, 1), Tls().server);
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    const std::string request(5000, 'q');
    std::string got(request.size(), '\0');
    auto [w, r] =
        co_await (client->Write(asio::buffer(request)) && ReadFull(*server, asio::buffer(got)));
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_TRUE(got == request);
    co_await server->Write(asio::buffer("answer", 6));
    char buf[6];
    IoResult answer = co_await ReadFull(*client, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, answer.n), "answer");
    // The server closes without close_notify: end of stream for the client.
    b->Close();
    EXPECT_EQ((co_await client->Read(asio::buffer(buf))).ec, asio::error::eof);
  });
}

// The cases below run over both layers: on the socket, and over a Conn.
class TlsLayers : public ::testing::TestWithParam<TlsOver> {};

// A peer that accepts TCP and never answers the handshake: the write that starts it fails at
// its deadline, and so does every later operation.
TEST_P(TlsLayers, SilentPeerFailsTheHandshakeAtTheWriteDeadline) {
  asio::io_context io;
  auto [a, b] = testing::TcpPair(io);
  auto client = MakeTlsClient(testing::TlsTransport(a, GetParam()), Tls().client, "localhost");
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    client->SetWriteDeadline(Clock::now() + 100ms);
    IoResult w = co_await client->Write(asio::buffer("hello", 5));
    EXPECT_TRUE(IsTimeout(w.ec)) << w.ec.message();
    EXPECT_LT(Clock::now() - start, 1s);
    char c;
    EXPECT_TRUE(IsTimeout((co_await client->Read(asio::buffer(&c, 1))).ec));
  });
}

TEST_P(TlsLayers, NameMismatchFailsVerification) {
  asio::io_context io;
  auto [a, b] = testing::TcpPair(io);
  auto client = MakeTlsClient(testing::TlsTransport(a, GetParam()), Tls().client, "other.example");
  auto server = MakeTlsServer(testing::TlsTransport(b, GetParam()), Tls().server);
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto [c, s] = co_await (client->Handshake() && server->Handshake());
    EXPECT_NE(c.message().find("certificate verify failed"), std::string::npos) << c.message();
    EXPECT_TRUE(s);
  });
}

// Each refusal names its reason; a certificate from a trusted authority passes.
TEST_P(TlsLayers, RefusedCertificatesSayWhy) {
  const struct {
    const char* what;
    testing::TestTlsOptions options;
    const char* name;
    const char* error;  // empty: the handshake succeeds
  } cases[] = {
      {"from a trusted authority", {.from_authority = true}, "localhost", ""},
      {"expired",
       {.valid_until = -60},
       "localhost",
       "certificate verify failed: certificate has expired"},
      {"not yet valid", {.valid_from = 3600}, "localhost", "certificate is not yet valid"},
      {"self-signed", {.client_trusts = false}, "localhost", "self-signed certificate"},
      {"unknown authority",
       {.from_authority = true, .client_trusts = false},
       "localhost",
       "unable to get local issuer certificate"},
      {"another name", {}, "other.example", "certificate verify failed: hostname mismatch"},
      {"another address", {}, "127.0.0.2", "certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TestTls tls = testing::MakeTestTls(c.options);
    asio::io_context io;
    auto [a, b] = testing::TcpPair(io);
    auto client = MakeTlsClient(testing::TlsTransport(a, GetParam()), tls.client, c.name);
    auto server = MakeTlsServer(testing::TlsTransport(b, GetParam()), tls.server);
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      auto [refusal, ignored] = co_await (client->Handshake() && server->Handshake());
      if (*c.error == 0) {
        EXPECT_FALSE(refusal) << refusal.message();
      } else {
        EXPECT_NE(refusal.message().find(c.error), std::string::npos) << refusal.message();
      }
    });
  }
}

// A server that answers in plain text fails the handshake at once, with OpenSSL's reason.
TEST_P(TlsLayers, APlainPeerFailsTheHandshake) {
  asio::io_context io;
  auto [a, b] = testing::TcpPair(io);
  auto client = MakeTlsClient(testing::TlsTransport(a, GetParam()), Tls().client, "localhost");
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    (void)co_await b->Write(asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")));
    (void)client->SetWriteDeadline(Clock::now() + 5s);
    const auto start = Clock::now();
    util::Error e = co_await client->Handshake();
    EXPECT_TRUE(e);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(e.message().find("wrong version number") != std::string::npos ||
                e.message().find("packet length too long") != std::string::npos)
        << e.message();
  });
}

INSTANTIATE_TEST_SUITE_P(Layers, TlsLayers, ::testing::Values(TlsOver::socket, TlsOver::conn),
                         [](const ::testing::TestParamInfo<TlsOver>& info) {
                           return std::string(testing::Name(info.param));
                         });

}  // namespace
}  // namespace bridge::util
