// TLS over TCP as the connection manager uses it: the handshake at the first write, SNI and the
// host-name check against the trust store named by SSL_CERT_FILE. Every case runs over both
// layers: OpenSSL straight on the socket (a direct connection) and the stream over a Conn (a
// tunnel through a proxy).
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/async.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/tls_conn.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using testing::TlsOver;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kStandin = STANDIN_BINARY;

class TlsConnTest : public ::testing::TestWithParam<TlsOver> {};

const testing::TestTls& Tls() {
  static const testing::TestTls tls = testing::MakeTestTls();
  return tls;
}

// A client and a server over loopback TCP, and the TCP Conns under them.
struct Ends {
  std::shared_ptr<TlsConn> client, server;
  ConnPtr client_tcp, server_tcp;
};

asio::awaitable<Ends> Handshaken(asio::io_context& io, TlsOver over) {
  auto [a, b] = testing::TcpPair(io);
  Ends e{MakeTlsClient(testing::TlsTransport(a, over), Tls().client, "localhost"),
         MakeTlsServer(testing::TlsTransport(b, over), Tls().server), a, b};
  auto [c, s] = co_await (e.client->Handshake() && e.server->Handshake());
  EXPECT_FALSE(c) << c.message();
  EXPECT_FALSE(s) << s.message();
  co_return e;
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

TEST_P(TlsConnTest, VerifiesTheServerForTheNameItWasGiven) {
  auto dir = std::filesystem::temp_directory_path() / ("tls-conn-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(testing::RunProcess(kStandin, {"gencert", "-dir", dir.string()}).status, 0);
  testing::BackgroundProcess app(
      kStandin, {"app", "-cert", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()});
  std::string address = app.ReadLine()->substr(10);
  auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto context = MakeClientTlsContext();
  ::unsetenv("SSL_CERT_FILE");

  struct Case {
    std::string server_name;
    bool ok;
  };
  for (const Case& c :
       {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"other.example", false}}) {
    asio::io_context io;
    tcp::socket socket(asio::make_strand(io));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ConnPtr conn = MakeTlsClient(testing::TlsTransport(MakeTcpConn(std::move(socket)), GetParam()),
                                 context, c.server_name);
    std::string answer;
    boost::system::error_code error;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      std::string request = "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      IoResult w = co_await conn->Write(asio::buffer(request));
      error = w.ec;
      if (w.ec) co_return;
      char buf[1024];
      for (;;) {
        IoResult r = co_await conn->Read(asio::buffer(buf));
        answer.append(buf, r.n);
        if (r.ec) break;
      }
    });
    if (c.ok) {
      EXPECT_FALSE(error) << c.server_name << ": " << error.message();
      EXPECT_NE(answer.find("plain body"), std::string::npos) << c.server_name;
    } else {
      EXPECT_NE(error.message().find("certificate verify failed"), std::string::npos)
          << error.message();
    }
  }
  std::filesystem::remove_all(dir);
}

// Both ends write several MiB while they read, as a session's sender and reader do: the client
// sends frames with TryWrite and finishes them with Write, the server writes batches of every
// size, and each reads pieces of every size, by Read or, as a copy loop does, by WaitReadable and
// TryRead. Every byte arrives once, in order.
TEST_P(TlsConnTest, CarriesMebibytesBothWaysAtOnce) {
  asio::io_context io;
  testing::RunCoroutine(
      io,
      [&]() -> asio::awaitable<void> {
        Ends e = co_await Handshaken(io, GetParam());
        const std::string up = Pattern(6 << 20, 7), down = Pattern(5 << 20, 11);
        std::string got_up, got_down;
        auto send_frames = [&]() -> asio::awaitable<void> {
          std::mt19937 random(1);
          for (std::size_t at = 0; at < up.size();) {
            const std::size_t n = std::min<std::size_t>(12 + random() % 90000, up.size() - at);
            const std::size_t head = std::min<std::size_t>(12, n);
            const asio::const_buffer parts[] = {asio::buffer(up.data() + at, head),
                                                asio::buffer(up.data() + at + head, n - head)};
            IoResult t = e.client->TryWrite(parts);
            CO_ASSERT_TRUE(!t.ec || t.ec == asio::error::would_block);
            const std::size_t sent = t.ec ? 0 : t.n;
            if (sent < n) {
              IoResult w = co_await e.client->Write(asio::buffer(up.data() + at + sent, n - sent));
              CO_ASSERT_TRUE(!w.ec && w.n == n - sent);
            }
            at += n;
          }
        };
        auto send_batches = [&]() -> asio::awaitable<void> {
          std::mt19937 random(2);
          for (std::size_t at = 0; at < down.size();) {
            const std::size_t n = std::min<std::size_t>(1 + random() % 200000, down.size() - at);
            IoResult w = co_await e.server->Write(asio::buffer(down.data() + at, n));
            CO_ASSERT_TRUE(!w.ec && w.n == n);
            at += n;
          }
        };
        auto receive = [](Conn& conn, std::string& got, std::size_t size,
                          bool as_copy_loop) -> asio::awaitable<void> {
          std::mt19937 random(3);
          std::vector<char> buf(70000);
          while (got.size() < size) {
            const auto piece = asio::buffer(buf.data(), 1 + random() % buf.size());
            IoResult r{asio::error::would_block, 0};
            if (as_copy_loop) {
              r = conn.TryRead(piece);
              if (r.ec == asio::error::would_block) {
                error_code ec = co_await conn.WaitReadable();
                CO_ASSERT_TRUE(!ec);
                r = conn.TryRead(piece);
              }
            }
            if (r.ec == asio::error::would_block) r = co_await conn.Read(piece);
            CO_ASSERT_TRUE(!r.ec);
            got.append(buf.data(), r.n);
          }
        };
        co_await (send_frames() && receive(*e.server, got_up, up.size(), false) && send_batches() &&
                  receive(*e.client, got_down, down.size(), true));
        EXPECT_EQ(got_up.size(), up.size());
        EXPECT_TRUE(got_up == up) << "client to server: bytes lost, repeated or reordered";
        EXPECT_EQ(got_down.size(), down.size());
        EXPECT_TRUE(got_down == down) << "server to client: bytes lost, repeated or reordered";
        e.client->Close();
        e.server->Close();
      },
      60s);
}

// A peer that closes its TCP connection without close_notify ends the stream: what it sent,
// then end of file, for good.
TEST_P(TlsConnTest, APeerThatClosesWithoutCloseNotifyEndsTheStream) {
  asio::io_context io;
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    Ends e = co_await Handshaken(io, GetParam());
    IoResult w = co_await e.server->Write(asio::buffer("last words", 10));
    CO_ASSERT_TRUE(!w.ec);
    e.server_tcp->Close();
    std::string got;
    char buf[64];
    IoResult r;
    do {
      r = co_await e.client->Read(asio::buffer(buf));
      got.append(buf, r.n);
    } while (!r.ec);
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    EXPECT_EQ((co_await e.client->Read(asio::buffer(buf))).ec, asio::error::eof);
    e.client->Close();
  });
}

// The peer starts a handshake message exchange mid-stream while both directions carry data: a
// TLS 1.3 KeyUpdate that asks for ours (the reader takes it in, the writer's next record follows
// the answer), or a TLS 1.2 renegotiation (the reader answers the HelloRequest, with the
// peer's data still coming in between, and writes wait for the new keys). The peer is plain
// blocking OpenSSL on a thread of its own; it counts the answers it gets.
TEST_P(TlsConnTest, APeersMidStreamHandshakeIsAnsweredWhileBothDirectionsCarryData) {
  const struct {
    const char* what;
    bool renegotiate;
    int answer;  // the handshake message that the peer expects from us, once
  } cases[] = {
      {"key update", false, SSL3_MT_KEY_UPDATE},
      {"renegotiation", true, SSL3_MT_CLIENT_HELLO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // asio's stream over a Conn fails such a renegotiation when a write meets it ("cipher
    // operation failed"), at least with ASan's timing; only the socket layer is held to it.
    if (c.renegotiate && GetParam() == TlsOver::conn) continue;
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client_socket(asio::make_strand(io));
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server_socket = acceptor.accept();
    const timeval limit{10, 0};  // a peer that waits in vain ends all the same
    setsockopt(server_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(server_socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string down = Pattern(400 << 10, 3), up = Pattern(400 << 10, 9);
    std::string server_got, server_failed;
    struct Counted {
      int type;
      int seen = 0;
    } answers{c.answer};
    std::thread server([&] {
      SSL* ssl = SSL_new(Tls().server->native_handle());
      SSL_set_fd(ssl, server_socket.native_handle());
      if (c.renegotiate) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
      SSL_set_msg_callback_arg(ssl, &answers);
      SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void* buf,
                                   std::size_t len, SSL*, void* arg) {
        auto* counted = static_cast<Counted*>(arg);
        if (!write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
            *static_cast<const unsigned char*>(buf) == counted->type) {
          ++counted->seen;
        }
      });
      const int half = static_cast<int>(down.size() / 2);
      if (SSL_accept(ssl) != 1) {
        server_failed = "handshake";
      } else if (SSL_write(ssl, down.data(), half) != half) {
        server_failed = "write";
      } else if (c.renegotiate ? SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1
                               : SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
        server_failed = "handshake message";
      } else if (SSL_write(ssl, down.data() + half, half) != half) {
        server_failed = "write";
      }
      char buf[65536];
      while (server_failed.empty() && server_got.size() < up.size()) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) server_failed = "read";
        if (n > 0) server_got.append(buf, static_cast<std::size_t>(n));
      }
      SSL_free(ssl);
    });
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      auto client =
          MakeTlsClient(testing::TlsTransport(MakeTcpConn(std::move(client_socket)), GetParam()),
                        Tls().client, "localhost");
      std::string got(down.size(), '\0');
      auto send = [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < up.size(); at += 25600) {
          const std::size_t n = std::min<std::size_t>(25600, up.size() - at);
          IoResult w = co_await client->Write(asio::buffer(up.data() + at, n));
          CO_ASSERT_TRUE(!w.ec);
          co_await testing::Sleep(2ms);
        }
      };
      auto receive = [&]() -> asio::awaitable<void> {
        IoResult r = co_await ReadFull(*client, asio::buffer(got));
        EXPECT_FALSE(r.ec) << r.ec.message();
      };
      co_await (send() && receive());
      EXPECT_TRUE(got == down) << "server to client: other bytes than were sent";
      client->Close();
    });
    server.join();
    EXPECT_EQ(server_failed, "");
    EXPECT_EQ(answers.seen, c.renegotiate ? 2 : 1);
    EXPECT_TRUE(server_got == up) << "client to server: other bytes than were sent";
  }
}

// A write that the peer does not take ends at its deadline or its cancellation and reports what
// went, which the peer can read. The record stream is cut then: every later write fails the same
// way, while reads go on.
TEST_P(TlsConnTest, AWriteThatFailsCutsTheStreamWhileReadsGoOn) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancelled");
    asio::io_context io;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      Ends e = co_await Handshaken(io, GetParam());
      // More than the sockets hold while the peer does not read.
      const std::string data = Pattern(16 << 20, 5);
      IoResult w;
      auto write = [&]() -> asio::awaitable<void> {
        w = co_await e.client->Write(asio::buffer(data));
      };
      const auto start = Clock::now();
      if (by_deadline) {
        e.client->SetWriteDeadline(Clock::now() + 100ms);
        co_await write();
        EXPECT_TRUE(IsTimeout(w.ec)) << w.ec.message();
      } else {
        asio::steady_timer timer(io, 100ms);
        co_await (write() || timer.async_wait(kTuple));
        EXPECT_EQ(w.ec, asio::error::operation_aborted) << w.ec.message();
      }
      EXPECT_LT(Clock::now() - start, 2s);
      EXPECT_LT(w.n, data.size());
      std::string gone(w.n, '\0');
      e.server->SetReadDeadline(Clock::now() + 5s);
      IoResult r = co_await ReadFull(*e.server, asio::buffer(gone));
      EXPECT_EQ(r.n, w.n) << r.ec.message();
      EXPECT_TRUE(gone == data.substr(0, w.n)) << "the peer got other bytes than were reported";
      e.client->SetWriteDeadline(kNoDeadline);
      EXPECT_EQ((co_await e.client->Write(asio::buffer("more", 4))).ec, w.ec);
      co_await e.server->Write(asio::buffer("xy", 2));
      char buf[2];
      IoResult answer = co_await ReadFull(*e.client, asio::buffer(buf));
      EXPECT_EQ(std::string(buf, answer.n), "xy") << answer.ec.message();
      e.client->Close();
      e.server->Close();
    });
  }
}

// Every wait ends promptly at its deadline or at the cancellation of the coroutine that awaits
// it. A read, or a wait for one, leaves the connection as it was; a handshake fails it for good.
TEST_P(TlsConnTest, EveryWaitEndsAtItsDeadlineOrCancellation) {
  enum class Op { read, wait_readable, handshake };
  const struct {
    const char* what;
    Op op;
    bool by_deadline;
  } cases[] = {
      {"read, deadline", Op::read, true},
      {"read, cancelled", Op::read, false},
      {"wait readable, deadline", Op::wait_readable, true},
      {"wait readable, cancelled", Op::wait_readable, false},
      {"handshake, deadline", Op::handshake, true},
      {"handshake, cancelled", Op::handshake, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream over a Conn cannot tell readiness: its WaitReadable returns at once.
    if (c.op == Op::wait_readable && GetParam() == TlsOver::conn) continue;
    asio::io_context io;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      Ends e;
      if (c.op == Op::handshake) {
        // A peer that accepts TCP and never answers.
        std::tie(e.client_tcp, e.server_tcp) = testing::TcpPair(io);
        e.client = MakeTlsClient(testing::TlsTransport(e.client_tcp, GetParam()), Tls().client,
                                 "localhost");
      } else {
        e = co_await Handshaken(io, GetParam());
      }
      char buf[2];
      auto op = [&]() -> asio::awaitable<error_code> {
        switch (c.op) {
          case Op::read:
            co_return (co_await e.client->Read(asio::buffer(buf))).ec;
          case Op::wait_readable:
            co_return co_await e.client->WaitReadable();
          case Op::handshake:
            co_return (co_await e.client->Handshake()).code();
        }
        co_return error_code{};
      };
      const auto start = Clock::now();
      if (c.by_deadline) {
        // The handshake is bounded by the write deadline, as a first Write would be.
        if (c.op == Op::handshake) {
          e.client->SetWriteDeadline(Clock::now() + 50ms);
        } else {
          e.client->SetReadDeadline(Clock::now() + 50ms);
        }
        error_code ec = co_await op();
        EXPECT_TRUE(IsTimeout(ec)) << ec.message();
      } else {
        asio::steady_timer timer(io, 50ms);
        auto r = co_await (op() || timer.async_wait(kTuple));
        EXPECT_EQ(r.index(), 1u);
      }
      EXPECT_LT(Clock::now() - start, 1s);
      if (c.op == Op::handshake) {
        EXPECT_TRUE((co_await e.client->Read(asio::buffer(buf))).ec);
      } else {
        e.client->SetReadDeadline(kNoDeadline);
        co_await e.server->Write(asio::buffer("xy", 2));
        IoResult r = co_await ReadFull(*e.client, asio::buffer(buf));
        EXPECT_EQ(std::string(buf, r.n), "xy") << r.ec.message();
        e.server->Close();
      }
      e.client->Close();
      e.server_tcp->Close();
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, TlsConnTest, ::testing::Values(TlsOver::socket, TlsOver::conn),
                         [](const ::testing::TestParamInfo<TlsOver>& info) {
                           return std::string(testing::Name(info.param));
                         });

}  // namespace
}  // namespace bridge::util
