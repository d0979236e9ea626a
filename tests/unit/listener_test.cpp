/*
 * Drives a Listener from the client side, over loopback TCP and over a Unix socket, with a handler
 * that echoes what it reads. Each test starts a listener on its own io_context and runs one
 * coroutine that connects, exchanges text and closes. The handler stores the server-side
 * connections, which is how a test gets hold of one to release.
 */
#include "util/net/listener.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "support/async.hpp"
#include "util/net/dialer.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Echoes until the client ends; remembers the connections it served.
struct Echo {
  std::vector<ConnPtr> served;
  Listener::Serve serve() {
    return [this](ConnPtr conn) -> asio::awaitable<void> {
      served.push_back(conn);
      char buf[64];
      for (;;) {
        IoResult r = co_await conn->Read(asio::buffer(buf));
        if (r.ec) co_return;
        co_await conn->Write(asio::buffer(buf, r.n));
      }
    };
  }
};

// Taking text by value keeps its bytes in the coroutine's frame while the write is suspended. The
// write's result is dropped; a failure shows when the echo does not come, as an "error: ..."
// string.
asio::awaitable<std::string> RoundTrip(Conn& conn, std::string text) {
  co_await conn.Write(asio::buffer(text));
  std::string got(text.size(), '\0');
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
  IoResult r = co_await ReadFull(conn, asio::buffer(got));
  co_return r.ec ? "error: " + r.ec.message() : got;
}

TEST(Listener, CloseEndsTrackedConnectionsButNotReleasedOnes) {
  asio::io_context io;
  Echo echo;
  // Port 0 has the system pick a free port, which Address() then supplies for dialing.
  auto listener = Listener::ListenTcp(io, {asio::ip::make_address("127.0.0.1"), 0}, echo.serve());
  ASSERT_TRUE(listener);
  const std::string address = "127.0.0.1:" + (*listener)->Address();
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    DirectDialer dialer;
    auto ex = co_await asio::this_coro::executor;
    DialResult a = co_await dialer.Dial(ex, "tcp", address);
    DialResult b = co_await dialer.Dial(ex, "tcp", address);
    CO_ASSERT_TRUE(a.conn && b.conn);
    // An echo comes back only after the handler has stored its connection, so served[0] exists by
    // the time it is released below.
    EXPECT_EQ(co_await RoundTrip(*a.conn, "one"), "one");
    EXPECT_EQ(co_await RoundTrip(*b.conn, "two"), "two");
    EXPECT_EQ((*listener)->NumTracked(), 2u);
    // The first one lives on its own from now on (as a tunnel does).
    (*listener)->Release(echo.served[0]);
    (*listener)->Close();
    (*listener)->Close();
    EXPECT_EQ(co_await RoundTrip(*a.conn, "still"), "still");
    char c;
    // With the deadline, a connection left open gives an error other than eof instead of a hang.
    b.conn->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    EXPECT_EQ((co_await b.conn->Read(asio::buffer(&c, 1))).ec, asio::error::eof);
    co_await testing::Sleep(20ms);
    DialResult late = co_await dialer.Dial(ex, "tcp", address);
    EXPECT_TRUE(late.error);
    a.conn->Close();
  });
}

TEST(Listener, UnixSocketReplacesAStaleFileAndRemovesItsOwn) {
  asio::io_context io;
  const std::string path = "/tmp/bridge-listener-test." + std::to_string(getpid()) + ".sock";
  { std::ofstream(path) << "stale"; }
  Echo echo;
  auto listener = Listener::ListenUnix(io, path, echo.serve());
  ASSERT_TRUE(listener) << listener.error().message();
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    // This connect blocks but needs no accept to have run: the kernel completes it from the listen
    // backlog.
    socket.connect(asio::local::stream_protocol::endpoint(path));
    ConnPtr conn = MakeUnixConn(std::move(socket));
    EXPECT_EQ(co_await RoundTrip(*conn, "hello"), "hello");
    (*listener)->Close();
    conn->Close();
  });
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace bridge::util
