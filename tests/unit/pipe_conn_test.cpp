// The in-process pipe against a loopback TCP connection: what each end sees after writes,
// closes, half-closes and deadlines is the same; and the pipe listener serves, tracks and
// refuses as a listener does.
#include "util/net/pipe_conn.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "util/net/listener.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Port 0 lets the system choose a free one. The blocking connect returns before accept is called
// because the listening socket's backlog completes the handshake, so one thread can do both
// without running io.
std::pair<ConnPtr, ConnPtr> TcpPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {MakeTcpConn(std::move(a)), MakeTcpConn(std::move(b))};
}

// Reads until an error; the bytes, then the error's text.
asio::awaitable<std::string> ReadAll(Conn& conn) {
  std::string got;
  // Smaller than some of the texts sent, so that they arrive over several reads: the 12 bytes of
  // "hello, world" need at least two.
  char buf[7];
  for (;;) {
    IoResult r = co_await conn.Read(asio::buffer(buf));
    // Appended before the error is looked at, so bytes delivered together with an error are not
    // lost.
    got.append(buf, r.n);
    if (r.ec) co_return got + "|" + NetError("read", conn, r.ec).message();
  }
}

// The count comes first and the error text only on failure: a clean read of four bytes gives "4".
std::string Text(Conn& conn, const char* op, const IoResult& r) {
  return std::to_string(r.n) + (r.ec ? " " + NetError(op, conn, r.ec).message() : "");
}

struct Case {
  const char* name;
  // Acts on both ends; what it returns must be the same for a pipe and for TCP.
  std::function<asio::awaitable<std::string>(Conn& a, Conn& b)> run;
};

const Case kCases[] = {
    {"bytes before a close, then end of stream",
     [](Conn& a, Conn& b) -> asio::awaitable<std::string> {
       co_await a.Write(asio::buffer("hello, world", 12));
       a.Close();
       co_return co_await ReadAll(b);
     }},
    {"a half-close ends one direction only",
     [](Conn& a, Conn& b) -> asio::awaitable<std::string> {
       co_await a.Write(asio::buffer("ask", 3));
       a.CloseWrite();
       // Returns only because CloseWrite ends the stream from a to b. The answer then has to pass
       // the other way on the same connection.
       std::string asked = co_await ReadAll(b);
       co_await b.Write(asio::buffer("answer", 6));
       b.Close();
       std::string answered = co_await ReadAll(a);
       // This direction was shut by a itself. Only the count and the fact of failure are compared
       // here, not the wording.
       IoResult late = co_await a.Write(asio::buffer("x", 1));
       co_return asked + " / " + answered + " / " + std::to_string(late.n) +
           (late.ec ? " failed" : "");
     }},
    {"a closed end's own operations and second close",
     [](Conn& a, Conn&) -> asio::awaitable<std::string> {
       a.Close();
       char buf[4];
       IoResult r = co_await a.Read(asio::buffer(buf));
       IoResult w = co_await a.Write(asio::buffer("x", 1));
       co_return Text(a, "read", r) + " / " + Text(a, "write", w) + " / " + a.Close().message();
     }},
    {"a deadline fails a waiting read and a later one; clearing it lets bytes through",
     [](Conn& a, Conn& b) -> asio::awaitable<std::string> {
       char buf[4];
       // The deadline is a point in time, not a duration: once it has passed, the second read
       // fails too, without a new 30 ms wait, until the deadline is cleared.
       a.SetReadDeadline(Clock::now() + 30ms);
       IoResult waited = co_await a.Read(asio::buffer(buf));
       IoResult again = co_await a.Read(asio::buffer(buf));
       a.SetReadDeadline(kNoDeadline);
       co_await b.Write(asio::buffer("ok", 2));
       IoResult ok = co_await a.Read(asio::buffer(buf));
       co_return Text(a, "read", waited) + " / " + Text(a, "read", again) + " / " +
           std::string(buf, ok.n);
     }},
    {"a close while the other end's read waits",
     [](Conn& a, Conn& b) -> asio::awaitable<std::string> {
       // Kept in a named variable because the coroutine reaches a through the closure, which must
       // outlive the co_await below. The 20 ms let the read on b start waiting first.
       auto closer = [&]() -> asio::awaitable<void> {
         co_await testing::Sleep(20ms);
         a.Close();
       };
       co_return co_await (ReadAll(b) && closer());
     }},
};

// The addresses differ; the rest of the error texts must not.
std::string WithoutAddresses(std::string text, const Conn& a, const Conn& b) {
  // The two local addresses are enough, since the remote address of one end is the local address
  // of the other. They must not be empty: an empty string is found at 0 again and again, and the
  // loop would not end.
  for (const std::string& address : {a.LocalAddr(), b.LocalAddr()}) {
    for (std::size_t at; (at = text.find(address)) != std::string::npos;)
      text.replace(at, address.size(), "ADDR");
  }
  return text;
}

TEST(PipeConn, EndsSeeWhatLoopbackTcpEndsSee) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string outcome[2];
    // Index 0 is TCP, which sets the expected outcome, and index 1 is the pipe.
    for (int pipe = 0; pipe < 2; ++pipe) {
      asio::io_context io;
      auto [a, b] = pipe ? [&] {
        // Some cases finish a write before anything reads, so what they write must fit in these 16
        // bytes or they would wait forever; the longest is 12.
        PipeEnds ends = MakePipe(io.get_executor(), 16, "127.0.0.1:40000", "127.0.0.1:50000");
        return std::pair{ends.first, ends.second};
      }()
                         : TcpPair(io);
      testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
        // The addresses are read after the case has run, so an end must still report its address
        // once closed.
        outcome[pipe] = WithoutAddresses(co_await c.run(*a, *b), *a, *b);
        a->Close();
        b->Close();
      });
    }
    EXPECT_EQ(outcome[1], outcome[0]);
  }
}

// A write larger than the pipe waits for the reader; one towards a closed end fails with the
// socket's "broken pipe" at once (TCP tells only at a later write).
TEST(PipeConn, WritesWaitForRoomAndFailTowardsAClosedEnd) {
  asio::io_context io;
  PipeEnds ends = MakePipe(io.get_executor(), 16, "127.0.0.1:40000", "127.0.0.1:50000");
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    // Far more than the 16 bytes the pipe holds, so the write can finish only while the reader
    // drains it. The pattern below repeats after 251 bytes, which is no multiple of 16, so a lost
    // or swapped chunk would show.
    std::string sent(1000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
      sent[i] = static_cast<char>(i * 7 % 251);
    auto writer = [&]() -> asio::awaitable<IoResult> {
      IoResult r = co_await ends.first->Write(asio::buffer(sent));
      // Bytes may still be in the pipe at this point; the reader must get them all before the end
      // of the stream.
      ends.first->Close();
      co_return r;
    };
    // Both must run together: awaited alone, the writer would wait for room that nobody makes.
    auto [written, got] = co_await (writer() && ReadAll(*ends.second));
    EXPECT_EQ(written.n, sent.size());
    EXPECT_EQ(got, sent + "|EOF");
    IoResult late = co_await ends.second->Write(asio::buffer("x", 1));
    EXPECT_EQ(NetError("write", *ends.second, late.ec).message(),
              "write tcp 127.0.0.1:50000->127.0.0.1:40000: write: broken pipe");
    ends.second->Close();
  });
}

TEST(PipeListener, ServesTracksAndRefusesOnceClosed) {
  asio::io_context io;
  std::vector<ConnPtr> served;
  auto listener = PipeListener::Make(
      [&](ConnPtr conn) -> asio::awaitable<void> {
        served.push_back(conn);
        char buf[16];
        IoResult r = co_await conn->Read(asio::buffer(buf));
        co_await conn->Write(asio::buffer(buf, r.n));
        co_await conn->Read(asio::buffer(buf));  // until the listener closes it
      },
      "test connection", "127.0.0.1:8080", 1024);
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    ConnPtr conn = listener->Connect(io.get_executor());
    // A plain ASSERT macro uses return, which a coroutine does not allow, hence the CO_ form.
    // Connect gives a null pointer when it refuses, as checked after Close below.
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:8080");
    co_await conn->Write(asio::buffer("echo", 4));
    char buf[16];
    IoResult r = co_await conn->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "echo");
    // Still counted after the echo, because the handler is waiting in its second read.
    EXPECT_EQ(listener->NumTracked(), 1u);
    CO_ASSERT_TRUE(served.size() == 1);
    EXPECT_EQ(served[0]->LocalAddr(), "127.0.0.1:8080");
    EXPECT_EQ(served[0]->RemoteAddr(), conn->LocalAddr());
    listener->Close();
    // Closing the listener also closes the connections it has served, so the client sees a normal
    // end of stream.
    EXPECT_EQ(co_await ReadAll(*conn), "|EOF");
    EXPECT_FALSE(listener->Connect(io.get_executor()));
    conn->Close();
  });
  // Looked at after the run, when the handler has come back from its last read and its connection
  // is no longer tracked.
  EXPECT_EQ(listener->NumTracked(), 0u);
}

}  // namespace
}  // namespace bridge::util
