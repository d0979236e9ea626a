// Every Conn kind and every waiting primitive honours the cancellation of the coroutine that
// awaits it: raced against a timer or a Context, the losing operation ends promptly, no byte is
// lost, and nothing is written from memory that the caller has freed.
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <thread>

#include "multiplexer/session.hpp"
#include "multiplexer/stream.hpp"
#include "support/async.hpp"
#include "support/tls.hpp"
#include "util/net/conn_stream.hpp"
#include "util/net/forwarding_conn.hpp"
#include "util/net/pipe_conn.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/strand_conn.hpp"
#include "util/net/tls_conn.hpp"
#include "util/sync/async_mutex.hpp"
#include "util/sync/event.hpp"
#include "util/sync/run_both.hpp"
#include "util/sync/wait_group.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using util::ConnPtr;
using util::IoResult;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Racer { timer, context };
const Racer kRacers[] = {Racer::timer, Racer::context};
const char* Name(Racer r) {
  return r == Racer::timer ? "timer" : "context";
}

// Races `op` against a 30 ms timer or a Context cancelled after 30 ms; nothing when it lost.
template <typename T>
asio::awaitable<std::optional<T>> Race(asio::awaitable<T> op, Racer racer) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 30ms);
  if (racer == Racer::timer) {
    auto r = co_await (std::move(op) || timer.async_wait(kTuple));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
  }
  auto [ctx, cancel] = Context().WithCancel();
  timer.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
  auto r = co_await (std::move(op) || ctx.AsyncWait(kTuple));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// The Conn under test and its other end.
struct Pair {
  ConnPtr ours;
  ConnPtr peer;                // writes reach `ours`; what `ours` writes arrives here
  std::shared_ptr<void> keep;  // whatever else must live as long
};

// The peer of a multiplexer stream: data frames of stream 1 over the session's raw socket.
class FramePeer : public util::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<IoResult> Write(asio::const_buffer data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 16384));
      auto h =
          multiplexer::EncodeHeader(multiplexer::MakeHeader(multiplexer::FrameType::Data, 0, 1, n));
      std::string frame(reinterpret_cast<const char*>(h.data()), h.size());
      frame.append(static_cast<const char*>(data.data()) + done, n);
      IoResult r = co_await inner()->Write(asio::buffer(frame));
      if (r.ec) co_return IoResult{r.ec, done};
      done += n;
    }
    co_return IoResult{{}, done};
  }
  // Payload bytes of stream 1's data frames; other frames are skipped.
  asio::awaitable<IoResult> Read(asio::mutable_buffer out) override {
    while (pending_.empty()) {
      multiplexer::HeaderBytes h;
      IoResult r = co_await util::ReadFull(*inner(), asio::buffer(h));
      if (r.ec) co_return IoResult{r.ec, 0};
      multiplexer::Header header = multiplexer::DecodeHeader(h);
      if (header.type != static_cast<std::uint8_t>(multiplexer::FrameType::Data)) continue;
      std::string payload(header.length, '\0');
      r = co_await util::ReadFull(*inner(), asio::buffer(payload));
      if (r.ec) co_return IoResult{r.ec, 0};
      pending_ += payload;
    }
    std::size_t n = std::min(out.size(), pending_.size());
    std::memcpy(out.data(), pending_.data(), n);
    pending_.erase(0, n);
    co_return IoResult{{}, n};
  }

 private:
  std::string pending_;
};

// A decorator that reads and writes through the asio adaptor, as Beast and TLS do.
class ViaConnStream : public util::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<IoResult> Read(asio::mutable_buffer b) override {
    util::ConnStream s(inner());
    auto [ec, n] = co_await s.async_read_some(b, kTuple);
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override {
    util::ConnStream s(inner());
    auto [ec, n] = co_await s.async_write_some(b, kTuple);
    co_return IoResult{ec, n};
  }
};

struct Kind {
  const char* name;
  std::function<asio::awaitable<Pair>(asio::io_context&)> make;
};

asio::awaitable<Pair> UnixPair(asio::io_context& io) {
  auto [a, b] = testing::ConnPair(io);
  co_return Pair{a, b, nullptr};
}

asio::awaitable<Pair> Tcp(asio::io_context& io) {
  auto [a, b] = testing::TcpPair(io);
  co_return Pair{a, b, nullptr};
}

// TLS as a direct connection gets it (on the socket), or as a tunnel does (over a Conn).
asio::awaitable<Pair> TlsPair(asio::io_context& io, testing::TlsOver over) {
  static const testing::TestTls tls = testing::MakeTestTls();
  auto [a, b] = testing::TcpPair(io);
  auto client = util::MakeTlsClient(testing::TlsTransport(a, over), tls.client, "localhost");
  auto server = util::MakeTlsServer(testing::TlsTransport(b, over), tls.server);
  // Handshaken first: a cancelled handshake fails the connection for good.
  auto [e1, e2] = co_await (client->Handshake() && server->Handshake());
  EXPECT_FALSE(e1) << e1.message();
  EXPECT_FALSE(e2) << e2.message();
  co_return Pair{client, server, nullptr};
}

asio::awaitable<Pair> Tls(asio::io_context& io) {
  return TlsPair(io, testing::TlsOver::socket);
}

asio::awaitable<Pair> TlsOverConn(asio::io_context& io) {
  return TlsPair(io, testing::TlsOver::conn);
}

asio::awaitable<Pair> MuxStream(asio::io_context& io) {
  auto [a, b] = testing::ConnPair(io);
  multiplexer::Settings settings;
  settings.enable_keepalive = false;
  settings.diagnostics = [](std::string_view) {};
  auto session = multiplexer::Session::Accepting(a, settings);
  auto syn = multiplexer::EncodeHeader(multiplexer::MakeHeader(multiplexer::FrameType::WindowUpdate,
                                                               multiplexer::flags::kSyn, 1, 0));
  co_await b->Write(asio::buffer(syn));
  auto accepted = co_await session->Accept();
  EXPECT_TRUE(accepted.stream) << accepted.error.message();
  co_return Pair{accepted.stream, std::make_shared<FramePeer>(b), session};
}

asio::awaitable<Pair> Chunked(asio::io_context& io) {
  auto [a, b] = testing::ConnPair(io);
  co_return Pair{testing::Chunked(a), b, nullptr};
}

asio::awaitable<Pair> ConnStreamAdaptor(asio::io_context& io) {
  auto [a, b] = testing::ConnPair(io);
  co_return Pair{std::make_shared<ViaConnStream>(a), b, nullptr};
}

asio::awaitable<Pair> InProcessPipe(asio::io_context& io) {
  util::PipeEnds ends = util::MakePipe(io.get_executor(), 32 * 1024, "127.0.0.1:1", "127.0.0.1:2");
  co_return Pair{ends.first, ends.second, nullptr};
}

const Kind kKinds[] = {
    {"unix", UnixPair},
    {"tcp", Tcp},
    {"tls", Tls},
    {"tls_over_conn", TlsOverConn},
    {"mux_stream", MuxStream},
    {"chunked", Chunked},
    {"conn_stream", ConnStreamAdaptor},
    {"pipe", InProcessPipe},
};

class ConnCancellation : public ::testing::TestWithParam<Kind> {};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param.name;
}

char PatternByte(std::size_t i) {
  return static_cast<char>((i * 131 + 7) % 251);
}

TEST_P(ConnCancellation, ReadEndsPromptlyAndTakesNothing) {
  for (Racer racer : kRacers) {
    asio::io_context io;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      Pair p = co_await GetParam().make(io);
      char buf[16];
      auto start = Clock::now();
      auto r = co_await Race(p.ours->Read(asio::buffer(buf)), racer);
      EXPECT_FALSE(r) << Name(racer);
      EXPECT_LT(Clock::now() - start, 1s) << Name(racer);
      // The connection still works, from the first byte on.
      co_await p.peer->Write(asio::buffer("xy", 2));
      std::string got;
      while (got.size() < 2) {
        IoResult n = co_await p.ours->Read(asio::buffer(buf));
        CO_ASSERT_TRUE(!n.ec);
        got.append(buf, n.n);
      }
      EXPECT_EQ(got, "xy") << Name(racer);
      p.ours->Close();
      p.peer->Close();
    });
  }
}

TEST_P(ConnCancellation, WriteEndsPromptlyAndNeverSendsFreedMemory) {
  for (Racer racer : kRacers) {
    asio::io_context io;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      Pair p = co_await GetParam().make(io);
      // More than the transport and the peer's window take while the peer does not read.
      const std::size_t size = 8 * 1024 * 1024 + 1;
      auto data = std::make_unique<char[]>(size);
      for (std::size_t i = 0; i < size; ++i)
        data[i] = PatternByte(i);
      auto start = Clock::now();
      auto r = co_await Race(p.ours->Write(asio::buffer(data.get(), size)), racer);
      EXPECT_FALSE(r) << Name(racer);
      EXPECT_LT(Clock::now() - start, 1s) << Name(racer);
      // The caller's memory is gone; whatever still goes out must not come from it.
      std::memset(data.get(), 0, size);
      data.reset();
      std::string got;
      char buf[65536];
      for (;;) {
        p.peer->SetReadDeadline(Clock::now() + 300ms);
        IoResult n = co_await p.peer->Read(asio::buffer(buf));
        got.append(buf, n.n);
        if (n.ec) break;
      }
      EXPECT_GT(got.size(), 0u) << Name(racer);
      std::size_t bad = 0;
      while (bad < got.size() && got[bad] == PatternByte(bad))
        ++bad;
      EXPECT_EQ(bad, got.size()) << Name(racer) << ": the peer got other bytes than were written";
      p.ours->Close();
      p.peer->Close();
    });
  }
}

// Reads raced against timers that expire at random, some at once: whatever the timing, every
// byte the peer sent is read exactly once, in order.
TEST_P(ConnCancellation, NoByteIsLostWhenReadsLoseRaces) {
  asio::io_context io;
  testing::RunCoroutine(
      io,
      [&]() -> asio::awaitable<void> {
        Pair p = co_await GetParam().make(io);
        std::mt19937 random(7);
        std::string sent;
        for (std::size_t i = 0; sent.size() < 20000; ++i)
          sent.append(1 + random() % 40, PatternByte(i));
        auto writer = [&]() -> asio::awaitable<void> {
          std::mt19937 r(11);
          for (std::size_t at = 0; at < sent.size();) {
            std::size_t n = std::min<std::size_t>(1 + r() % 60, sent.size() - at);
            co_await p.peer->Write(asio::buffer(sent.data() + at, n));
            at += n;
            if (r() % 3 == 0) co_await testing::Sleep(std::chrono::milliseconds(r() % 2));
          }
        };
        auto reader = [&]() -> asio::awaitable<void> {
          std::string got;
          char buf[97];
          auto ex = co_await asio::this_coro::executor;
          while (got.size() < sent.size()) {
            if (random() % 2 == 0) {
              // Done in the same turn as the read can be.
              auto r = co_await (asio::post(ex, kTuple) || p.ours->Read(asio::buffer(buf)));
              if (r.index() == 1) got.append(buf, std::get<1>(r).n);
            } else {
              asio::steady_timer t(ex, std::chrono::microseconds(random() % 800));
              // Half the time into two buffers, which a read fills in order.
              const asio::mutable_buffer parts[] = {asio::buffer(buf, 40),
                                                    asio::buffer(buf + 40, sizeof buf - 40)};
              auto read = random() % 2 ? p.ours->Read(asio::buffer(buf)) : p.ours->ReadV(parts);
              auto r = co_await (std::move(read) || t.async_wait(kTuple));
              if (r.index() == 0) got.append(buf, std::get<0>(r).n);
            }
          }
          EXPECT_EQ(got.size(), sent.size());
          EXPECT_TRUE(got == sent) << "bytes lost or reordered";
        };
        co_await (writer() && reader());
        p.ours->Close();
        p.peer->Close();
      },
      60s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnCancellation, ::testing::ValuesIn(kKinds), KindName);

// A pooled connection runs its operations on its own strand: a cancelled wait ends at once and
// closes the connection, since a half-done exchange cannot go on over it.
TEST(WaitCancellation, AConnectionOnItsOwnStrandClosesWhenAWaitIsCancelled) {
  for (Racer racer : kRacers) {
    asio::io_context io;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = testing::TcpPair(io);  // on a strand of their own
      ConnPtr pooled = util::OnOwnExecutor(a);
      char buf[16];
      auto start = Clock::now();
      auto r = co_await Race(pooled->Read(asio::buffer(buf)), racer);
      EXPECT_FALSE(r) << Name(racer);
      EXPECT_LT(Clock::now() - start, 1s) << Name(racer);
      IoResult end = co_await b->Read(asio::buffer(buf));  // the peer sees the close
      EXPECT_EQ(end.ec, asio::error::eof) << Name(racer) << end.ec.message();
      EXPECT_TRUE((co_await pooled->Read(asio::buffer(buf))).ec) << Name(racer);
      b->Close();
    });
  }
}

asio::awaitable<bool> WaitFor(util::WaitGroup& group) {
  co_await group.Wait();
  co_return true;
}

// The count reaches zero on another thread just as the waiter is cancelled on its own: it
// completes once, whichever wins.
TEST(WaitCancellation, AWaitGroupDoneElsewhereAsItsWaiterIsCancelledCompletesOnce) {
  for (int i = 0; i < 40; ++i) {
    asio::io_context io;
    util::WaitGroup group;
    group.Add();
    std::thread done;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      done = std::thread([&group, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(29000 + 50 * i));
        group.Done();
      });
      auto woken = co_await Race(WaitFor(group), Racer::timer);
      if (woken) {
        EXPECT_TRUE(*woken);
      }
    });
    done.join();
  }
}

TEST(WaitCancellation, LockEventAndAcceptEndPromptly) {
  for (Racer racer : kRacers) {
    asio::io_context io;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      // A lock that someone holds: the cancelled waiter leaves the queue, the next one gets it.
      util::AsyncMutex mutex;
      EXPECT_TRUE(mutex.TryLock());
      auto locked = co_await Race(mutex.Scoped(), racer);
      EXPECT_FALSE(locked) << Name(racer);
      auto second = [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.Scoped();
        EXPECT_TRUE(guard.has_value());
      };
      auto unlock = [&]() -> asio::awaitable<void> {
        co_await testing::Sleep(5ms);
        mutex.Unlock();
      };
      co_await (second() && unlock());
      EXPECT_TRUE(mutex.TryLock());

      util::Event event;
      auto woken = co_await Race(event.Wait(), racer);
      EXPECT_FALSE(woken) << Name(racer);
      EXPECT_FALSE(event.HasWaiters());

      // A count that does not reach zero in time: the waiter leaves, a later Done wakes nobody.
      util::WaitGroup group;
      group.Add();
      auto counted = co_await Race(WaitFor(group), racer);
      EXPECT_FALSE(counted) << Name(racer);
      group.Done();

      auto [a, b] = testing::ConnPair(io);
      multiplexer::Settings settings;
      settings.enable_keepalive = false;
      auto session = multiplexer::Session::Accepting(a, settings);
      auto start = Clock::now();
      auto accepted = co_await Race(session->Accept(), racer);
      EXPECT_FALSE(accepted) << Name(racer);
      EXPECT_LT(Clock::now() - start, 1s);
      // A stream opened afterwards is still accepted.
      auto syn = multiplexer::EncodeHeader(multiplexer::MakeHeader(
          multiplexer::FrameType::WindowUpdate, multiplexer::flags::kSyn, 1, 0));
      co_await b->Write(asio::buffer(syn));
      auto next = co_await session->Accept();
      EXPECT_TRUE(next.stream) << next.error.message();
      session->Close();
    });
  }
}

}  // namespace
}  // namespace bridge

namespace bridge::util {
namespace {

// RunBoth waits for both; when one throws, the other is cancelled (its wait then throws too),
// and what comes out is the first failure, whichever operand it was.
TEST(RunBoth, EndsBothAndRethrowsTheFailureNotTheCancellation) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  for (bool first_fails : {true, false}) {
    SCOPED_TRACE(first_fails);
    asio::io_context io;
    bool other_ended = false;
    std::string what;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      auto fails = []() -> asio::awaitable<void> {
        co_await testing::Sleep(10ms);
        throw std::runtime_error("the failure");
      };
      auto waits = [&]() -> asio::awaitable<void> {
        struct Ended {
          bool& flag;
          ~Ended() { flag = true; }
        } ended{other_ended};
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        co_await timer.async_wait(asio::use_awaitable);
      };
      const auto start = std::chrono::steady_clock::now();
      try {
        if (first_fails) {
          co_await RunBoth(fails(), waits());
        } else {
          co_await RunBoth(waits(), fails());
        }
      } catch (const std::exception& e) {
        what = e.what();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    });
    EXPECT_EQ(what, "the failure");
    EXPECT_TRUE(other_ended);
  }
  // A cancelled caller cancels both and returns once both have ended.
  asio::io_context io;
  int ended = 0;
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto waits = [&]() -> asio::awaitable<void> {
      struct Ended {
        int& count;
        ~Ended() { ++count; }
      } counted{ended};
      asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
      co_await timer.async_wait(asio::use_awaitable);
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await (RunBoth(waits(), waits()) || testing::Sleep(10ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(ended, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
  // A cancellation that comes while the tasks start (one cancels the caller before its first
  // pause) still waits for both.
  asio::io_context io2;
  asio::cancellation_signal caller;
  ended = 0;
  int ended_at_return = -1;
  auto cancels_caller = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    caller.emit(asio::cancellation_type::terminal);
  };
  auto waits_briefly = [&]() -> asio::awaitable<void> {
    struct Ended {
      int& count;
      ~Ended() { ++count; }
    } counted{ended};
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(
      io2,
      [&]() -> asio::awaitable<void> {
        try {
          co_await RunBoth(waits_briefly(), cancels_caller());
        } catch (const std::exception&) {
        }
        ended_at_return = ended;
      },
      asio::bind_cancellation_slot(caller.slot(), asio::detached));
  io2.run();
  EXPECT_EQ(ended_at_return, 1) << "RunBoth returned while a task still ran";
}

}  // namespace
}  // namespace bridge::util
