// Our accepting session against the real opening-role library in the Go stand-in.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/detached.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/stream.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge::multiplexer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Checks the accepting side of a multiplexed session against an opener that runs as a separate
// program. A test builds an AcceptingSide, whose own thread accepts one TCP connection, wraps it
// in a Session and runs the test's handler on the streams that arrive. RunOpener then starts the
// program with that side's address and a scenario, and hands back its exit status and first output
// line. The session is touched on the io_context's thread alone, so the test thread reaches it
// through post() and follows progress through atomics.
const std::string kStandin = STANDIN_BINARY;

// The k / 251 term keeps the sequence from repeating every 256 bytes, so data shifted by one such
// block is noticed: for i = 1, k = 0 gives 7, while k = 256 gives 7936 + 7 + 1 = 7944, which is 8
// as a byte.
std::uint8_t Pattern(std::uint32_t i, std::size_t k) {
  return static_cast<std::uint8_t>(k * 31 + i * 7 + k / 251);
}

using StreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<Stream>)>;

// Accepts one connection on loopback and serves its session with `handler` per stream, on a
// thread of its own, while the test drives the Go opener.
class AcceptingSide {
 public:
  // The acceptor listens as soon as it is built, on a port the system picks, so address() is valid
  // before the thread has run anything.
  explicit AcceptingSide(StreamHandler handler)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
    asio::co_spawn(io_, Serve(), log::Detached{"test accepting side"});
    runner_ = std::thread([this] { io_.run(); });
  }
  ~AcceptingSide() {
    asio::post(io_, [this] {
      if (session_) session_->Close();
    });
    // run() returns once the guard is gone and no work is left, so join() waits until the handlers
    // have seen the closed session and ended.
    guard_.reset();
    runner_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Needs a session: call it once `accepted` shows that a stream has arrived, as session_ is not
  // tested here.
  void CloseSession() {
    asio::post(io_, [this] { session_->Close(); });
  }
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};

 private:
  asio::awaitable<void> Serve() {
    asio::ip::tcp::socket socket(asio::make_strand(io_));
    co_await acceptor_.async_accept(socket, asio::use_awaitable);
    auto conn = util::MakeTcpConn(std::move(socket));
    Settings settings;
    session_ = Session::Accepting(conn, settings);
    auto session = session_;
    asio::co_spawn(
        conn->get_executor(),
        [this, session]() -> asio::awaitable<void> {
          for (;;) {
            Session::Accepted a = co_await session->Accept();
            if (!a.stream) co_return;
            ++accepted;
            // A coroutine per stream lets the loop go on accepting while earlier handlers still
            // run.
            asio::co_spawn(session->get_executor(), Run(a.stream), log::Detached{"test stream"});
          }
        },
        log::Detached{"test accept loop"});
  }
  asio::awaitable<void> Run(std::shared_ptr<Stream> stream) {
    co_await handler_(stream);
    ++finished;
  }

  // Declared first, so that it is built before the guard and the acceptor that use it, and
  // destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  StreamHandler handler_;
  std::shared_ptr<Session> session_;
  std::thread runner_;
};

// An opener that prints no line leaves `output` as it was. Wait stops one that has not ended
// within 10 s; death by SIGTERM then reads as 128 + 15 = 143, so the callers' check for 0 fails.
int RunOpener(const std::string& address, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {"opener", "-connect", address});
  testing::BackgroundProcess opener(kStandin, args);
  auto line = opener.ReadLine(60s);
  if (output && line) *output = *line;
  return opener.Wait(10s);
}

// Echoes until the peer's end of stream, then closes.
asio::awaitable<void> Echo(std::shared_ptr<Stream> s) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    util::IoResult r = co_await s->Read(asio::buffer(buf));
    // The count is handled before the error, so a result that carries both still has its bytes
    // echoed.
    if (r.n > 0) {
      util::IoResult w = co_await s->Write(asio::buffer(buf.data(), r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  s->Close();
}

TEST(MuxInterop, ManyStreamsAtOnceWithBulkBothWays) {
  struct Case {
    const char* streams;
    const char* bytes;
  };
  for (const Case& c : {Case{"300", "2000"}, Case{"16", "3000000"}}) {
    AcceptingSide side(Echo);
    std::string out;
    int status = RunOpener(side.address(),
                           {"-scenario", "echo", "-streams", c.streams, "-bytes", c.bytes}, &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_EQ(side.accepted.load(), std::stoi(c.streams));
  }
}

TEST(MuxInterop, HalfCloseFromTheOpener) {
  AcceptingSide side(Echo);
  std::string out;
  EXPECT_EQ(RunOpener(side.address(),
                      {"-scenario", "halfclose", "-streams", "8", "-bytes", "100000"}, &out),
            0);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
}

TEST(MuxInterop, HalfCloseFromUs) {
  const std::size_t size = 500000;
  AcceptingSide side([size](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    std::vector<char> out(size);
    // The pattern depends on the stream's id, so bytes delivered to another of the four streams
    // fail the comparison below.
    for (std::size_t k = 0; k < size; ++k)
      out[k] = static_cast<char>(Pattern(s->id(), k));
    co_await s->Write(asio::buffer(out));
    s->Close();  // our FIN; the opener keeps sending
    std::vector<char> in(size);
    util::IoResult r = co_await util::ReadFull(*s, asio::buffer(in));
    EXPECT_EQ(r.n, size);
    EXPECT_EQ(in, out);
    char extra;
    // Reads one byte past the expected size: it must meet the end of the stream, not surplus data.
    EXPECT_EQ((co_await s->Read(asio::buffer(&extra, 1))).ec, asio::error::eof);
  });
  std::string out;
  EXPECT_EQ(RunOpener(side.address(),
                      {"-scenario", "serverfirst", "-streams", "4", "-bytes", std::to_string(size)},
                      &out),
            0);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
}

TEST(MuxInterop, PingsAndGoAway) {
  AcceptingSide side(Echo);
  std::string out;
  EXPECT_EQ(RunOpener(side.address(), {"-scenario", "ping"}, &out), 0);
  EXPECT_NE(out.find("\"ping\":"), std::string::npos) << out;

  // A second side is needed because Serve accepts a single connection.
  AcceptingSide after_goaway(Echo);
  EXPECT_EQ(RunOpener(after_goaway.address(),
                      {"-scenario", "goaway", "-streams", "20", "-bytes", "50000"}, &out),
            0);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
}

TEST(MuxInterop, ClosingTheSessionWakesBusyStreams) {
  std::atomic<int> woken{0};
  AcceptingSide side([&woken](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    auto reader = [s]() -> asio::awaitable<void> {
      char buf[1024];
      for (;;) {
        if ((co_await s->Read(asio::buffer(buf))).ec) co_return;
      }
    };
    auto writer = [s]() -> asio::awaitable<void> {
      std::vector<char> data(64 * 1024, 'b');
      for (;;) {
        if ((co_await s->Write(asio::buffer(data))).ec) co_return;  // stalls on the window
      }
    };
    // The && completes when both loops have returned, so `woken` counts a stream only after its
    // read and its write have both failed.
    co_await (reader() && writer());
    ++woken;
  });
  testing::BackgroundProcess opener(
      kStandin, {"opener", "-connect", side.address(), "-scenario", "hold", "-streams", "10"});
  for (int i = 0; i < 200 && side.accepted.load() < 10; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(side.accepted.load(), 10);
  // Leaves the writers time to use up their window, so that the close finds them suspended in
  // Write.
  std::this_thread::sleep_for(100ms);
  side.CloseSession();
  for (int i = 0; i < 200 && woken.load() < 10; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woken.load(), 10);
  auto line = opener.ReadLine(10s);
  EXPECT_TRUE(line && line->find("\"ok\":true") != std::string::npos);
}

}  // namespace
}  // namespace bridge::multiplexer
