#include "util/net/socket_conn.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

using testing::Sleep;

TEST(Deadlines, GoSemantics) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    char buf[8];
    // A deadline in the past fails at once; clearing it lets reads wait again.
    a->SetReadDeadline(Clock::now() - 1ms);
    IoResult r = co_await a->Read(asio::buffer(buf));
    EXPECT_EQ(r.ec, ConnErrc::timeout);
    EXPECT_TRUE(IsTimeout(r.ec));
    a->SetReadDeadline(kNoDeadline);

    // A deadline set while a read is pending fails that read.
    auto reader = [&]() -> asio::awaitable<void> {
      IoResult p = co_await a->Read(asio::buffer(buf));
      EXPECT_EQ(p.ec, ConnErrc::timeout);
    };
    auto setter = [&]() -> asio::awaitable<void> {
      co_await Sleep(10ms);
      a->SetReadDeadline(Clock::now() + 20ms);
    };
    co_await (reader() && setter());

    // A pending deadline that is cleared no longer fires; data then arrives.
    a->SetReadDeadline(Clock::now() + 20ms);
    auto patient = [&]() -> asio::awaitable<void> {
      IoResult p = co_await a->Read(asio::buffer(buf));
      EXPECT_FALSE(p.ec) << p.ec.message();
      EXPECT_EQ(p.n, 2u);
    };
    auto clear_then_send = [&]() -> asio::awaitable<void> {
      a->SetReadDeadline(kNoDeadline);
      co_await Sleep(50ms);
      co_await b->Write(asio::buffer("hi", 2));
    };
    co_await (patient() && clear_then_send());

    // Write deadlines work the same way.
    b->SetWriteDeadline(Clock::now() - 1ms);
    EXPECT_EQ((co_await b->Write(asio::buffer("x", 1))).ec, ConnErrc::timeout);
  });
}

TEST(Closing, PendingReadsFailAndHalfCloseLetsTheOtherWayFlow) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  auto [c, d] = testing::ConnPair(io);
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    char buf[8];
    EXPECT_FALSE(a->CloseWrite());
    IoResult eof = co_await b->Read(asio::buffer(buf));
    EXPECT_EQ(eof.ec, asio::error::eof);
    EXPECT_FALSE((co_await b->Write(asio::buffer("back", 4))).ec);
    IoResult back = co_await a->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, back.n), "back");

    auto reader = [&]() -> asio::awaitable<void> {
      IoResult p = co_await c->Read(asio::buffer(buf));
      EXPECT_EQ(p.ec, ConnErrc::closed);
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await Sleep(10ms);
      EXPECT_FALSE(c->Close());
      EXPECT_EQ(c->Close(), ConnErrc::closed);
    };
    co_await (reader() && closer());
  });
}

TEST(Tcp, AddressesAreHostAndPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(asio::make_strand(io));
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  ConnPtr conn = MakeTcpConn(std::move(client));
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  EXPECT_EQ(conn->LocalAddr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(FormatEndpoint({asio::ip::make_address("::1"), 8080}), "[::1]:8080");
}

// Errors read as Go's net package writes them, with the real socket's addresses.
TEST(Tcp, ErrorsAreWordedAsGoWordsThem) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(asio::make_strand(io));
  client.connect(acceptor.local_endpoint());
  acceptor.accept().close();
  ConnPtr conn = MakeTcpConn(std::move(client));
  const std::string where = conn->LocalAddr() + "->" + conn->RemoteAddr();
  const struct {
    const char* op;
    boost::system::error_code ec;
    std::string text;
  } cases[] = {
      {"write", asio::error::broken_pipe, "write tcp " + where + ": write: broken pipe"},
      {"read", asio::error::connection_reset,
       "read tcp " + where + ": read: connection reset by peer"},
      {"read", ConnErrc::timeout, "read tcp " + where + ": i/o timeout"},
      {"write", asio::error::operation_aborted,
       "write tcp " + where + ": use of closed network connection"},
      {"read", asio::error::eof, "EOF"},
      {"read", asio::ssl::error::stream_truncated, ""},  // not the socket's: its own text
  };
  for (const auto& c : cases) {
    Error e = NetError(c.op, *conn, c.ec);
    EXPECT_EQ(e.code(), c.ec);
    EXPECT_EQ(e.message(), c.text.empty() ? c.ec.message() : c.text);
  }

  // A write to a peer that has gone, as a copy reports it.
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    IoResult w;
    for (int i = 0; i < 100 && !w.ec; ++i) {
      w = co_await conn->Write(asio::buffer("xxxxxxxx", 8));
      co_await Sleep(1ms);
    }
    std::string text = NetError("write", *conn, w.ec).message();
    EXPECT_TRUE(text == "write tcp " + where + ": write: broken pipe" ||
                text == "write tcp " + where + ": write: connection reset by peer")
        << text;
  });
}

}  // namespace
}  // namespace bridge::util
