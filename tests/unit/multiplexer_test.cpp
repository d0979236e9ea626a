// The accepting session against a scripted peer that writes and reads raw frames.
#include "multiplexer/session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <random>
#include <set>

#include "multiplexer/stream.hpp"
#include "support/async.hpp"
#include "util/net/forwarding_conn.hpp"

namespace bridge::multiplexer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testing::Sleep;
using Clock = std::chrono::steady_clock;

struct Frame {
  Header header;
  std::string payload;
};

// The peer's side: raw frames on the other end of a socket pair.
struct Peer {
  util::ConnPtr conn;

  asio::awaitable<void> Send(FrameType type, std::uint16_t flag_bits, std::uint32_t id,
                             std::uint32_t length, std::string payload = "") {
    HeaderBytes h = EncodeHeader(MakeHeader(type, flag_bits, id, length));
    std::string bytes(reinterpret_cast<const char*>(h.data()), h.size());
    bytes += payload;
    util::IoResult r = co_await conn->Write(asio::buffer(bytes));
    EXPECT_FALSE(r.ec) << r.ec.message();
  }
  asio::awaitable<void> SendRaw(std::string bytes) { co_await conn->Write(asio::buffer(bytes)); }
  asio::awaitable<void> Data(std::uint32_t id, std::string payload, std::uint16_t flag_bits = 0) {
    auto n = static_cast<std::uint32_t>(payload.size());
    co_await Send(FrameType::Data, flag_bits, id, n, std::move(payload));
  }
  // The next frame, or nothing when the connection ended (or nothing came within `wait`).
  asio::awaitable<std::optional<Frame>> Next(std::chrono::milliseconds wait = 2000ms) {
    conn->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    HeaderBytes h;
    util::IoResult r = co_await util::ReadFull(*conn, asio::buffer(h));
    if (r.ec) co_return std::nullopt;
    Frame f{DecodeHeader(h), {}};
    if (f.header.type == static_cast<std::uint8_t>(FrameType::Data) && f.header.length > 0) {
      f.payload.resize(f.header.length);
      r = co_await util::ReadFull(*conn, asio::buffer(f.payload));
      if (r.ec) co_return std::nullopt;
    }
    co_return f;
  }
  // Skips keep-alive pings and returns the next other frame.
  asio::awaitable<std::optional<Frame>> NextNonPing(std::chrono::milliseconds wait = 2000ms) {
    for (;;) {
      auto f = co_await Next(wait);
      if (!f || f->header.type != static_cast<std::uint8_t>(FrameType::Ping)) co_return f;
    }
  }
};

struct Fixture {
  asio::io_context io;
  util::ConnPtr ours, theirs;
  std::shared_ptr<Session> session;
  Peer peer;
  std::vector<std::string> diagnostics;

  // `wrap` puts a decorator around our end of the connection.
  explicit Fixture(Settings settings = Quiet(),
                   std::function<util::ConnPtr(util::ConnPtr)> wrap = nullptr) {
    auto [a, b] = testing::ConnPair(io);
    ours = wrap ? wrap(a) : a;
    theirs = b;
    settings.diagnostics = [this](std::string_view line) { diagnostics.emplace_back(line); };
    session = Session::Accepting(ours, std::move(settings));
    peer.conn = theirs;
  }
  ~Fixture() {
    session->Close();
    io.restart();
    io.run_for(50ms);
  }
  static Settings Quiet() {
    Settings s;
    s.enable_keepalive = false;
    s.connection_write_timeout = 500ms;
    return s;
  }
  void Run(std::function<asio::awaitable<void>()> body) {
    testing::RunCoroutine(io, std::move(body));
  }
  bool Diagnosed(std::string_view text) const {
    for (const auto& d : diagnostics) {
      if (d.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

std::uint8_t Type(const Frame& f) {
  return f.header.type;
}

// Our end of a connection whose writes wait while the gate is shut: a peer that stops reading.
// Waiting writes honour the write deadline and the connection's close.
class GatedConn : public util::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<util::IoResult> Write(asio::const_buffer b) override {
    while (allowed_ == 0 && !closed_) {
      if (util::Passed(deadline_)) co_return util::IoResult{util::ConnErrc::timeout, 0};
      co_await gate_.Wait(deadline_);
    }
    if (closed_) co_return util::IoResult{util::ConnErrc::closed, 0};
    if (allowed_ > 0) --allowed_;
    co_return co_await inner()->Write(b);
  }
  // Lets `writes` more writes through (-1: all), then holds the rest back.
  void Allow(int writes) {
    allowed_ = writes;
    gate_.Notify();
  }
  void Shut() { Allow(0); }
  void Open() { Allow(-1); }
  boost::system::error_code SetWriteDeadline(util::SteadyTime t) override {
    deadline_ = t;
    gate_.Notify();
    return inner()->SetWriteDeadline(t);
  }
  boost::system::error_code Close() override {
    closed_ = true;
    gate_.Notify();
    return inner()->Close();
  }

 private:
  int allowed_ = -1;
  bool closed_ = false;
  util::SteadyTime deadline_ = util::kNoDeadline;
  util::Event gate_;
};

// Our end of a slow but live uplink: 4 KiB per 10 ms.
class ThrottledConn : public util::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<util::IoResult> Write(asio::const_buffer b) override {
    std::size_t done = 0;
    while (done < b.size()) {
      std::size_t n = std::min<std::size_t>(4096, b.size() - done);
      util::IoResult r =
          co_await inner()->Write(asio::buffer(static_cast<const char*>(b.data()) + done, n));
      done += r.n;
      if (r.ec) co_return util::IoResult{r.ec, done};
      co_await Sleep(10ms);
    }
    co_return util::IoResult{{}, done};
  }
};

// Opens stream `id` from the peer and accepts it; the peer consumes the ACK.
asio::awaitable<std::shared_ptr<Stream>> OpenAndAccept(Fixture& fx, std::uint32_t id) {
  co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, id, 0);
  auto accepted = co_await fx.session->Accept();
  auto ack = co_await fx.peer.NextNonPing();
  EXPECT_TRUE(ack && ack->header.flags == flags::kAck);
  co_return accepted.stream;
}

TEST(Session, AcceptSendsAckAndEarlyDataIsReadable) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Data(1, "hello", flags::kSyn);
    auto accepted = co_await fx.session->Accept();
    CO_ASSERT_TRUE(accepted.stream);
    auto ack = co_await fx.peer.Next();
    CO_ASSERT_TRUE(ack);
    EXPECT_EQ(Type(*ack), static_cast<std::uint8_t>(FrameType::WindowUpdate));
    EXPECT_EQ(ack->header.flags, flags::kAck);
    EXPECT_EQ(ack->header.stream_id, 1u);
    EXPECT_EQ(ack->header.length, 0u);
    char buf[16];
    util::IoResult r = co_await accepted.stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "hello");
    // Our data goes out as data frames on that id.
    co_await accepted.stream->Write(asio::buffer("back", 4));
    auto data = co_await fx.peer.Next();
    CO_ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, "back");
    EXPECT_EQ(data->header.stream_id, 1u);
  });
}

TEST(Session, PingsAreAnsweredWithTheSameValue) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Send(FrameType::Ping, flags::kSyn, 0, 7);
    auto pong = co_await fx.peer.Next();
    CO_ASSERT_TRUE(pong);
    EXPECT_EQ(Type(*pong), static_cast<std::uint8_t>(FrameType::Ping));
    EXPECT_EQ(pong->header.flags, flags::kAck);
    EXPECT_EQ(pong->header.length, 7u);
  });
}

TEST(Session, KeepAlive) {
  Settings s = Fixture::Quiet();
  s.enable_keepalive = true;
  s.keepalive_interval = 20ms;
  s.connection_write_timeout = 60ms;
  {
    // Answered pings keep the session up.
    Fixture fx(s);
    fx.Run([&]() -> asio::awaitable<void> {
      for (std::uint32_t expected = 0; expected < 4; ++expected) {
        auto ping = co_await fx.peer.Next();
        CO_ASSERT_TRUE(ping);
        EXPECT_EQ(ping->header.flags, flags::kSyn);
        EXPECT_EQ(ping->header.length, expected);
        co_await fx.peer.Send(FrameType::Ping, flags::kAck, 0, ping->header.length);
      }
      EXPECT_FALSE(fx.session->IsClosed());
    });
  }
  {
    // Silence ends it after the answer limit.
    Fixture fx(s);
    fx.Run([&]() -> asio::awaitable<void> {
      auto ping = co_await fx.peer.Next();
      CO_ASSERT_TRUE(ping);
      co_await fx.session->WaitClosed();
      EXPECT_EQ(fx.session->Cause().message(), "keepalive timeout");
    });
    EXPECT_TRUE(fx.Diagnosed("[ERR] mux: keepalive failed: i/o deadline reached"));
  }
}

TEST(Session, EndingCauses) {
  struct Case {
    std::string bytes;  // what the peer sends
    std::string cause;
    bool goaway;  // whether the peer gets a goaway with reason 1
  };
  auto header = [](std::uint8_t version, std::uint8_t type, std::uint16_t f, std::uint32_t id,
                   std::uint32_t len) {
    Header h = MakeHeader(static_cast<FrameType>(type), f, id, len);
    h.version = version;
    HeaderBytes b = EncodeHeader(h);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::string syn1 = header(0, 0, flags::kSyn, 1, 0);
  const Case cases[] = {
      {header(1, 0, 0, 1, 0), "invalid protocol version", false},
      {header(0, 4, 0, 0, 0), "invalid msg type", false},
      {header(0, 3, 0, 0, 1), "remote end sent go away with a protocol error", false},
      {header(0, 3, 0, 0, 2), "remote end sent go away with an internal error", false},
      {header(0, 3, 0, 0, 9), "unexpected go away received", false},
      {syn1 + syn1, "duplicate stream initiated", true},
      {syn1 + header(0, 0, 0, 1, 262145) + std::string(262145, 'x'), "recv window exceeded", true},
      {syn1 + header(0, 1, flags::kFin, 1, 0) + header(0, 1, flags::kFin, 1, 0), "unexpected flag",
       true},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.Run([&]() -> asio::awaitable<void> {
      co_await fx.peer.SendRaw(c.bytes);
      co_await fx.session->WaitClosed();
      EXPECT_EQ(fx.session->Cause().message(), c.cause);
      auto last = co_await fx.peer.Next(500ms);
      if (c.goaway) {
        CO_ASSERT_TRUE(last);
        EXPECT_EQ(Type(*last), static_cast<std::uint8_t>(FrameType::GoAway));
        EXPECT_EQ(last->header.length, 1u);
        EXPECT_FALSE(co_await fx.peer.Next(500ms));  // then the connection closes
      } else {
        EXPECT_FALSE(last) << c.cause;
      }
      auto accepted = co_await fx.session->Accept();
      EXPECT_FALSE(accepted.stream);
      EXPECT_EQ(accepted.error.message(), c.cause);
    });
  }
}

TEST(Session, GoAwayNormalKeepsStreamsFlowingAndUnknownDataIsSkipped) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Send(FrameType::GoAway, 0, 0, 0);
    co_await fx.peer.Data(99, "ignored bytes");  // never opened
    co_await fx.peer.Send(FrameType::WindowUpdate, 0, 98, 5);
    co_await fx.peer.Data(3, "after", flags::kSyn);
    auto accepted = co_await fx.session->Accept();
    CO_ASSERT_TRUE(accepted.stream);
    char buf[16];
    util::IoResult r = co_await accepted.stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "after");
    EXPECT_FALSE(fx.session->IsClosed());
  });
  EXPECT_TRUE(fx.Diagnosed("Discarding data for stream: 99"));
  EXPECT_TRUE(fx.Diagnosed("frame for missing stream: 98"));
}

// Our goaway is followed by a ping, both ahead of queued data: a stream that the peer opened
// before it answered that ping, or within the settle time after, is served; one opened later is
// refused with a reset.
TEST(Session, GoAwayRefusesOnlyStreamsOpenedAfterThePeerReadIt) {
  Settings settings = Fixture::Quiet();
  settings.goaway_settle = 200ms;
  Fixture fx(settings);
  fx.Run([&]() -> asio::awaitable<void> {
    fx.session->GoAway();
    fx.session->GoAway();  // once is enough
    auto goaway = co_await fx.peer.Next();
    CO_ASSERT_TRUE(goaway);
    EXPECT_EQ(Type(*goaway), static_cast<std::uint8_t>(FrameType::GoAway));
    EXPECT_EQ(goaway->header.length, static_cast<std::uint32_t>(GoAwayReason::Normal));
    auto fence = co_await fx.peer.Next();
    CO_ASSERT_TRUE(fence);
    EXPECT_EQ(Type(*fence), static_cast<std::uint8_t>(FrameType::Ping));
    EXPECT_EQ(fence->header.flags, flags::kSyn);
    // Sent before the peer read the goaway: served.
    co_await fx.peer.Data(3, "in flight", flags::kSyn);
    co_await Sleep(20ms);
    EXPECT_EQ(fx.session->Unaccepted(), 1u);
    auto accepted = co_await fx.session->Accept();
    CO_ASSERT_TRUE(accepted.stream);
    EXPECT_EQ(accepted.stream->id(), 3u);
    EXPECT_EQ(fx.session->Unaccepted(), 1u);  // until the next Accept
    EXPECT_FALSE(fx.session->GoAwaySeen());
    co_await fx.peer.Send(FrameType::Ping, flags::kAck, 0, fence->header.length);
    // Just after the answer: a SYN the peer decided on before it read the goaway.
    co_await fx.peer.Data(5, "decided before", flags::kSyn);
    co_await Sleep(20ms);
    EXPECT_TRUE(fx.session->GoAwaySeen());
    EXPECT_FALSE(fx.session->RefusingStreams());
    auto late = co_await fx.session->Accept();
    CO_ASSERT_TRUE(late.stream);
    EXPECT_EQ(late.stream->id(), 5u);
    co_await Sleep(250ms);
    EXPECT_TRUE(fx.session->RefusingStreams());
    co_await fx.peer.Data(7, "too late", flags::kSyn);
    auto reset = co_await fx.peer.NextNonPing();
    // The acknowledgements first, then the refusal of 7.
    while (reset && (reset->header.stream_id == 3 || reset->header.stream_id == 5))
      reset = co_await fx.peer.NextNonPing();
    CO_ASSERT_TRUE(reset);
    EXPECT_EQ(reset->header.stream_id, 7u);
    EXPECT_EQ(reset->header.flags, flags::kRst);
    // Stream 3 goes on.
    co_await accepted.stream->Write(asio::buffer("answer", 6));
    auto data = co_await fx.peer.NextNonPing();
    CO_ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, "answer");
    EXPECT_FALSE(fx.session->IsClosed());
  });
  EXPECT_TRUE(fx.Diagnosed("refusing stream 7 after go away"));
}

TEST(Session, BacklogOverflowIsReset) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 257; ++i) {
      co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 2 * i + 1, 0);
    }
    auto rst = co_await fx.peer.Next();
    CO_ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header.flags, flags::kRst);
    EXPECT_EQ(rst->header.stream_id, 513u);
    for (std::uint32_t i = 0; i < 256; ++i) {
      auto accepted = co_await fx.session->Accept();
      CO_ASSERT_TRUE(accepted.stream);
      EXPECT_EQ(accepted.stream->id(), 2 * i + 1);
    }
  });
  EXPECT_TRUE(fx.Diagnosed("backlog exceeded"));
}

TEST(Streams, HalfCloseBothWaysAndCloseTimer) {
  Settings s = Fixture::Quiet();
  s.stream_close_timeout = 50ms;
  Fixture fx(s);
  fx.Run([&]() -> asio::awaitable<void> {
    // The peer half-closes: we read to the end and can still write; our close finishes it.
    co_await fx.peer.Data(1, "req", flags::kSyn | flags::kFin);
    auto a = co_await fx.session->Accept();
    auto ack = co_await fx.peer.Next();
    EXPECT_EQ(ack->header.flags, flags::kAck);
    char buf[16];
    util::IoResult r = co_await a.stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "req");
    r = co_await a.stream->Read(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof);
    EXPECT_FALSE((co_await a.stream->Write(asio::buffer("resp", 4))).ec);
    a.stream->Close();
    auto data = co_await fx.peer.Next();
    EXPECT_EQ(data->payload, "resp");
    auto fin = co_await fx.peer.Next();
    EXPECT_EQ(fin->header.flags, flags::kFin);
    EXPECT_EQ(fx.session->NumStreams(), 0u);

    // We half-close first: reading stays possible; without the peer's FIN, an RST follows.
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 3, 0);
    auto b = co_await fx.session->Accept();
    co_await fx.peer.Next();  // ACK
    b.stream->Close();
    EXPECT_EQ((co_await b.stream->Write(asio::buffer("x", 1))).ec.message(), "stream closed");
    fin = co_await fx.peer.Next();
    EXPECT_EQ(fin->header.flags, flags::kFin);
    co_await fx.peer.Data(3, "late");
    r = co_await b.stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "late");
    auto rst = co_await fx.peer.Next();
    CO_ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header.flags, flags::kRst);
    EXPECT_EQ(rst->header.stream_id, 3u);
    EXPECT_EQ(fx.session->NumStreams(), 0u);
  });
}

TEST(Streams, ResetFromThePeerFailsReadsAndWrites) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Data(1, "dropped", flags::kSyn);
    auto a = co_await fx.session->Accept();
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kRst, 1, 0);
    co_await Sleep(20ms);
    char buf[16];
    EXPECT_EQ((co_await a.stream->Read(asio::buffer(buf))).ec.message(), "connection reset");
    EXPECT_EQ((co_await a.stream->Write(asio::buffer("x", 1))).ec.message(), "connection reset");
  });
}

TEST(Streams, FlowControlBothWays) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 1, 0);
    auto a = co_await fx.session->Accept();
    co_await fx.peer.Next();  // ACK

    // Receiving: credit returns only once at least half the window was read.
    co_await fx.peer.Data(1, std::string(200000, 'r'));
    std::string got(100000, '\0');
    util::IoResult r = co_await util::ReadFull(*a.stream, asio::buffer(got));
    EXPECT_EQ(r.n, 100000u);
    auto none = co_await fx.peer.Next(100ms);
    EXPECT_FALSE(none);
    r = co_await util::ReadFull(*a.stream, asio::buffer(got));
    auto credit = co_await fx.peer.Next();
    CO_ASSERT_TRUE(credit);
    EXPECT_EQ(Type(*credit), static_cast<std::uint8_t>(FrameType::WindowUpdate));
    EXPECT_EQ(credit->header.length, 200000u);

    // Sending: the window is 256 KiB; a write waits for more credit, or for its deadline.
    std::string big(300000, 's');
    std::size_t received = 0;
    auto writer = [&]() -> asio::awaitable<void> {
      util::IoResult w = co_await a.stream->Write(asio::buffer(big));
      EXPECT_FALSE(w.ec) << w.ec.message();
      EXPECT_EQ(w.n, big.size());
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (received < 262144)
        received += (co_await fx.peer.Next())->payload.size();
      EXPECT_EQ(received, 262144u);
      EXPECT_FALSE(co_await fx.peer.Next(100ms));  // stalled on the window
      co_await fx.peer.Send(FrameType::WindowUpdate, 0, 1, 100000);
      while (received < big.size())
        received += (co_await fx.peer.Next())->payload.size();
    };
    co_await (writer() && reader());

    a.stream->SetWriteDeadline(std::chrono::steady_clock::now() + 30ms);
    util::IoResult w = co_await a.stream->Write(asio::buffer(big));
    EXPECT_TRUE(util::IsTimeout(w.ec)) << w.ec.message();
    EXPECT_EQ(w.ec.message(), "i/o deadline reached");
    EXPECT_EQ(w.n, 62144u);
    a.stream->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    char buf[4];
    EXPECT_EQ((co_await a.stream->Read(asio::buffer(buf))).ec.message(), "i/o deadline reached");
  });
}

TEST(Streams, SessionCloseWakesEveryReadAndWriteAndSendsNothing) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 1, 0);
    co_await fx.peer.Data(3, "buffered", flags::kSyn);
    auto a = co_await fx.session->Accept();
    auto b = co_await fx.session->Accept();
    co_await fx.peer.Next();
    co_await fx.peer.Next();
    std::string big(300000, 'w');
    auto reader = [&]() -> asio::awaitable<void> {
      char buf[16];
      EXPECT_EQ((co_await a.stream->Read(asio::buffer(buf))).ec, asio::error::eof);
    };
    auto writer = [&]() -> asio::awaitable<void> {
      util::IoResult w = co_await a.stream->Write(asio::buffer(big));  // stalls on the window
      EXPECT_TRUE(w.ec);
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await Sleep(30ms);
      fx.session->Close();
      EXPECT_TRUE(fx.session->IsClosed());
    };
    co_await (reader() && writer() && closer());
    // Buffered data is still readable, then end of stream.
    char buf[16];
    util::IoResult r = co_await b.stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "buffered");
    EXPECT_EQ((co_await b.stream->Read(asio::buffer(buf))).ec, asio::error::eof);
    EXPECT_EQ((co_await b.stream->Write(asio::buffer("x", 1))).ec.message(), "stream closed");
    auto accepted = co_await fx.session->Accept();
    EXPECT_EQ(accepted.error.message(), "session shutdown");
    // The peer sees only the data frames that were written, then the end of the connection.
    for (;;) {
      auto f = co_await fx.peer.Next(500ms);
      if (!f) break;
      EXPECT_EQ(Type(*f), static_cast<std::uint8_t>(FrameType::Data));
    }
  });
}

// Returns once the peer's ping with `value` is answered: everything the peer sent before it has
// been taken in.
asio::awaitable<void> Fence(Fixture& fx, std::uint32_t value) {
  co_await fx.peer.Send(FrameType::Ping, flags::kSyn, 0, value);
  while (auto f = co_await fx.peer.Next()) {
    if (Type(*f) == static_cast<std::uint8_t>(FrameType::Ping) && f->header.length == value)
      co_return;
  }
  ADD_FAILURE() << "no answer to ping " << value;
}

// A stream holding more than half a window of received bytes when it ends, read in 4 KiB
// pieces: what each ending leaves readable, then its result. No credit is asked for on a stream
// that is over, so the session's end cuts nothing short.
TEST(Streams, BufferedBytesAfterEachEnding) {
  std::string sent(200000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(i % 251);
  using End = std::function<asio::awaitable<void>(Fixture&, Stream&)>;
  const struct Case {
    const char* name;
    End end;
    std::size_t readable;
    std::string result;
  } cases[] = {
      {"session closed",
       [](Fixture& fx, Stream&) -> asio::awaitable<void> {
         fx.session->Close();
         co_await fx.session->WaitClosed();
       },
       sent.size(), "End of file"},
      {"FIN from the peer",
       [](Fixture& fx, Stream&) -> asio::awaitable<void> {
         co_await fx.peer.Send(FrameType::WindowUpdate, flags::kFin, 1, 0);
         co_await Fence(fx, 2);
       },
       sent.size(), "End of file"},
      {"our FIN, then the peer's",
       [](Fixture& fx, Stream& stream) -> asio::awaitable<void> {
         stream.Close();
         auto fin = co_await fx.peer.Next();
         EXPECT_TRUE(fin && fin->header.flags == flags::kFin);
         co_await fx.peer.Send(FrameType::WindowUpdate, flags::kFin, 1, 0);
         co_await Fence(fx, 2);
       },
       sent.size(), "End of file"},
      {"reset by the peer",
       [](Fixture& fx, Stream&) -> asio::awaitable<void> {
         co_await fx.peer.Send(FrameType::WindowUpdate, flags::kRst, 1, 0);
         co_await Fence(fx, 2);
       },
       0, "connection reset"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.Run([&]() -> asio::awaitable<void> {
      auto stream = co_await OpenAndAccept(fx, 1);
      co_await fx.peer.Data(1, sent);
      co_await Fence(fx, 1);
      co_await c.end(fx, *stream);
      std::string got;
      util::IoResult r;
      do {
        char buf[4096];
        r = co_await stream->Read(asio::buffer(buf));
        got.append(buf, r.n);
      } while (!r.ec);
      EXPECT_EQ(got.size(), c.readable) << c.name;
      EXPECT_TRUE(got == sent.substr(0, c.readable)) << c.name;
      EXPECT_EQ(r.ec.message(), c.result) << c.name;
      char again[16];
      EXPECT_EQ((co_await stream->Read(asio::buffer(again))).ec.message(), c.result) << c.name;
    });
  }
}

// Credit that cannot be written within the limit takes no bytes: the read that asked for it
// hands its bytes over, the next read reports the time-out once, and reading goes on; the
// update goes out once the connection moves again.
TEST(Streams, AWindowUpdateThatTimesOutHandsTheBytesOverFirst) {
  Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return std::make_shared<GatedConn>(c); });
  auto* gated = static_cast<GatedConn*>(fx.ours.get());
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    gated->Shut();
    co_await fx.peer.Data(1, std::string(200000, 'd'));
    std::size_t got = 0;
    std::vector<std::pair<std::size_t, std::string>> errors;  // after how many bytes
    while (got < 200000) {
      char buf[4096];
      util::IoResult r = co_await stream->Read(asio::buffer(buf));
      got += r.n;
      if (r.ec) errors.emplace_back(got, r.ec.message());
      CO_ASSERT_TRUE(errors.size() < 3);
    }
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {131072, "connection write timeout"}};
    EXPECT_EQ(errors, expected);
    gated->Open();
    auto credit = co_await fx.peer.Next();
    CO_ASSERT_TRUE(credit);
    EXPECT_EQ(Type(*credit), static_cast<std::uint8_t>(FrameType::WindowUpdate));
    EXPECT_EQ(credit->header.length, 131072u);
    EXPECT_FALSE(fx.session->IsClosed());
  });
}

// The keep-alive and a window update time out in one pass of the watchdog, the ping's waiter
// first: the keep-alive ends the session, and the update's time-out that comes after it is no
// error of a stream that is over. The reader, on the connection's strand as a relay is, gets
// every byte and then end of stream.
TEST(Streams, AnUpdateTimedOutAfterTheSessionsEndIsNoError) {
  Settings s = Fixture::Quiet();
  s.enable_keepalive = true;
  s.keepalive_interval = 50ms;
  s.connection_write_timeout = 500ms;
  Fixture fx(s, [](util::ConnPtr c) { return std::make_shared<GatedConn>(c); });
  auto* gated = static_cast<GatedConn*>(fx.ours.get());
  std::size_t got = 0;
  std::vector<std::pair<std::size_t, std::string>> errors;  // after how many bytes
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    gated->Shut();
    co_await fx.peer.Data(1, std::string(200000, 'd'));
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        char buf[4096];
        util::IoResult r = co_await stream->Read(asio::buffer(buf));
        got += r.n;
        if (r.ec) errors.emplace_back(got, r.ec.message());
        if (r.ec == asio::error::eof || errors.size() > 3) co_return;
      }
    };
    // Holds the loop past both limits, as a busy or descheduled process would, once the ping
    // and the update wait.
    auto busy = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      co_await t.async_wait(asio::use_awaitable);
      std::this_thread::sleep_for(700ms);
    };
    co_await (asio::co_spawn(fx.ours->get_executor(), reader(), asio::use_awaitable) && busy());
  });
  EXPECT_TRUE(fx.session->IsClosed());
  const std::vector<std::pair<std::size_t, std::string>> expected = {{200000, "End of file"}};
  EXPECT_EQ(errors, expected);
}

// A peer that sends pings while it reads nothing costs a bounded list of answers, not a task
// per ping: 4,000 pings are taken in well under a second, and once the peer reads again it
// gets the answers that were already being written and those to the newest 8 (4 bytes each
// while they wait).
TEST(Session, PingFloodFromAPeerThatDoesNotReadIsBounded) {
  Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return std::make_shared<GatedConn>(c); });
  auto* gated = static_cast<GatedConn*>(fx.ours.get());
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    gated->Shut();
    auto start = Clock::now();
    std::string flood;
    for (std::uint32_t i = 0; i < 4000; ++i) {
      HeaderBytes h = EncodeHeader(MakeHeader(FrameType::Ping, flags::kSyn, 0, i));
      flood.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    co_await fx.peer.SendRaw(flood);
    co_await fx.peer.Data(1, "done");
    char buf[8];
    util::IoResult r = co_await stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "done");
    EXPECT_LT(Clock::now() - start, 1s);
    gated->Open();
    std::vector<std::uint32_t> answers;
    while (auto f = co_await fx.peer.Next(200ms)) {
      if (Type(*f) == static_cast<std::uint8_t>(FrameType::Ping))
        answers.push_back(f->header.length);
    }
    CO_ASSERT_TRUE(answers.size() >= 8 && answers.size() <= 16);
    std::vector<std::uint32_t> newest;
    for (std::uint32_t i = 3992; i < 4000; ++i)
      newest.push_back(i);
    EXPECT_EQ(std::vector<std::uint32_t>(answers.end() - 8, answers.end()), newest);
    EXPECT_FALSE(fx.session->IsClosed());
  });
}

// An uplink slower than the write limit fails the waiting write, not the session: the frames
// still go out whole, and the limit covers the whole wait.
TEST(Session, SlowButLiveUplinkKeepsTheSession) {
  Settings s = Fixture::Quiet();
  s.connection_write_timeout = 300ms;
  Fixture fx(s, [](util::ConnPtr c) { return std::make_shared<ThrottledConn>(c); });
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    std::string big(262144, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>(i % 253);
    std::string received;
    auto writer = [&]() -> asio::awaitable<void> {
      auto start = Clock::now();
      util::IoResult w = co_await stream->Write(asio::buffer(big));
      EXPECT_EQ(w.ec.message(), "connection write timeout");
      EXPECT_EQ(w.n, big.size());  // handed over, written later
      EXPECT_LT(Clock::now() - start, 500ms);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (received.size() < big.size()) {
        auto f = co_await fx.peer.Next();
        CO_ASSERT_TRUE(f);
        received += f->payload;
      }
    };
    co_await (writer() && reader());
    EXPECT_TRUE(received == big);
    EXPECT_FALSE(fx.session->IsClosed()) << fx.session->Cause().message();
  });
}

TEST(Streams, DataWithFinAfterOurCloseIsReadable) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    stream->Close();
    auto fin = co_await fx.peer.Next();
    CO_ASSERT_TRUE(fin);
    EXPECT_EQ(fin->header.flags, flags::kFin);
    co_await fx.peer.Data(1, "last bytes", flags::kFin);
    char buf[16];
    util::IoResult r = co_await stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "last bytes");
    EXPECT_EQ((co_await stream->Read(asio::buffer(buf))).ec, asio::error::eof);
    EXPECT_EQ(fx.session->NumStreams(), 0u);
  });
}

// Reset before the accept loop took it: no acknowledgement goes out for the dead id, the stream
// reads as reset, and a new stream that reuses the id is acknowledged once.
TEST(Streams, ResetBeforeAcceptIsNotAcknowledged) {
  Fixture fx;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 1, 0);
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kRst, 1, 0);
    co_await fx.peer.Data(1, "again", flags::kSyn);
    auto first = co_await fx.session->Accept();
    CO_ASSERT_TRUE(first.stream);
    char buf[16];
    EXPECT_EQ((co_await first.stream->Read(asio::buffer(buf))).ec.message(), "connection reset");
    auto second = co_await fx.session->Accept();
    CO_ASSERT_TRUE(second.stream);
    util::IoResult r = co_await second.stream->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.n), "again");
    int acks = 0;
    while (auto f = co_await fx.peer.Next(200ms))
      acks += (f->header.flags & flags::kAck) != 0;
    EXPECT_EQ(acks, 1);
  });
}

// An Accept cancelled while its acknowledgement waits for the connection loses no stream: the
// acknowledgement goes out once, and the next Accept returns the stream.
TEST(Streams, AcceptCancelledDuringItsAcknowledgementKeepsTheStream) {
  Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return std::make_shared<GatedConn>(c); });
  auto* gated = static_cast<GatedConn*>(fx.ours.get());
  fx.Run([&]() -> asio::awaitable<void> {
    gated->Shut();
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 3, 0);
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    auto raced =
        co_await (fx.session->Accept() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(raced.index(), 1u);
    gated->Open();
    auto accepted = co_await fx.session->Accept();
    CO_ASSERT_TRUE(accepted.stream);
    EXPECT_EQ(accepted.stream->id(), 3u);
    int acks = 0;
    while (auto f = co_await fx.peer.Next(200ms))
      acks += (f->header.flags & flags::kAck) != 0;
    EXPECT_EQ(acks, 1);
  });
}

// A frame larger than the sender's batch goes out in two writes; a ping answer that arrives in
// between waits for the frame's end.
TEST(Session, NothingComesBetweenAHeaderAndItsPayload) {
  Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return std::make_shared<GatedConn>(c); });
  auto* gated = static_cast<GatedConn*>(fx.ours.get());
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    gated->Shut();
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>('a' + i % 26);
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE((co_await stream->Write(asio::buffer(big))).ec);
    };
    auto peer = [&]() -> asio::awaitable<void> {
      co_await Sleep(20ms);  // the first part of the frame waits at the gate
      co_await fx.peer.Send(FrameType::Ping, flags::kSyn, 0, 42);
      co_await Sleep(20ms);
      gated->Open();
      auto data = co_await fx.peer.Next();
      CO_ASSERT_TRUE(data);
      EXPECT_EQ(Type(*data), static_cast<std::uint8_t>(FrameType::Data));
      EXPECT_TRUE(data->payload == big);
      auto pong = co_await fx.peer.Next();
      CO_ASSERT_TRUE(pong);
      EXPECT_EQ(Type(*pong), static_cast<std::uint8_t>(FrameType::Ping));
      EXPECT_EQ(pong->header.length, 42u);
    };
    co_await (writer() && peer());
  });
}

// Our end of a connection whose TryWrite takes what it is offered, as TLS takes whole records,
// and sends only a prefix of it (none, mostly), reporting the rest as not written: those bytes
// are carried, and the next Write, which must start with them, skips as many of its own first
// bytes and sends what was taken in their place.
class CarryingConn : public util::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  util::IoResult TryWrite(std::span<const asio::const_buffer> buffers) override {
    if (writing_ || carried_ > 0) return util::IoResult{asio::error::would_block, 0};
    std::string taken;
    for (const auto& b : buffers)
      taken.append(static_cast<const char*>(b.data()), b.size());
    constexpr std::size_t kPrefixes[] = {0, 0, 5, 0, 15};
    std::size_t went = std::min(kPrefixes[tries++ % std::size(kPrefixes)], taken.size());
    if (went > 0) {
      const asio::const_buffer prefix[] = {asio::buffer(taken.data(), went)};
      util::IoResult r = inner()->TryWrite(prefix);
      went = r.ec ? 0 : r.n;
    }
    carried_ = taken.size() - went;
    taken_ = taken.substr(went);
    if (went == 0) return util::IoResult{asio::error::would_block, 0};
    return util::IoResult{{}, went};
  }
  asio::awaitable<util::IoResult> Write(asio::const_buffer b) override {
    writing_ = true;
    const std::size_t skip = std::min(carried_, b.size());
    carried_ -= skip;
    std::string out = std::move(taken_);
    taken_.clear();
    out.append(static_cast<const char*>(b.data()) + skip, b.size() - skip);
    util::IoResult r = co_await inner()->Write(asio::buffer(out));
    writing_ = false;
    co_return util::IoResult{r.ec, r.ec ? 0 : b.size()};
  }
  int tries = 0;

 private:
  std::string taken_;
  std::size_t carried_ = 0;
  bool writing_ = false;
};

// Over a connection that carries what TryWrite took, a stream writes 1 MiB in frames of every
// size while ping answers, our keep-alive pings, resets of streams beyond the backlog and a
// goaway compete for the connection. The peer parses every byte it receives: well-formed
// frames only, and the stream's bytes intact and in order.
TEST(Session, FramesThatTryWriteTookGoFirst) {
  Settings s = Fixture::Quiet();
  s.accept_backlog = 1;
  s.enable_keepalive = true;
  s.keepalive_interval = 2ms;
  s.connection_write_timeout = 5s;
  s.goaway_settle = 0ms;
  Fixture fx(s, [](util::ConnPtr c) { return std::make_shared<CarryingConn>(c); });
  auto* carrying = static_cast<CarryingConn*>(fx.ours.get());
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(1 + i % 251);
  struct Seen {
    std::string data;
    bool fin = false;
    int acks = 0, resets = 0, goaways = 0, our_pings = 0, answers = 0;
  } seen;
  fx.Run([&]() -> asio::awaitable<void> {
    co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 1, 0);
    auto accepted = co_await fx.session->Accept();
    CO_ASSERT_TRUE(accepted.stream);
    auto writer = [&]() -> asio::awaitable<void> {
      std::mt19937 random(5);
      for (std::size_t at = 0, frames = 0; at < sent.size(); ++frames) {
        // Now and then one larger than the sender's batch.
        const std::size_t n = std::min<std::size_t>(frames % 16 == 15 ? 70000 : 1 + random() % 3000,
                                                    sent.size() - at);
        util::IoResult w = co_await accepted.stream->Write(asio::buffer(sent.data() + at, n));
        CO_ASSERT_TRUE(!w.ec);
        if (at < sent.size() / 2 && at + n >= sent.size() / 2) fx.session->GoAway();
        at += n;
      }
      accepted.stream->Close();
    };
    auto peer = [&]() -> asio::awaitable<void> {
      std::set<std::uint32_t> asked;  // values of our pings not yet answered
      std::uint32_t next_ping = 1000, next_stream = 3;
      std::string in;
      while (!seen.fin) {
        fx.theirs->SetReadDeadline(Clock::now() + 5s);
        char buf[65536];
        util::IoResult r = co_await fx.theirs->Read(asio::buffer(buf));
        in.append(buf, r.n);
        if (r.ec) {
          ADD_FAILURE() << "after " << seen.data.size() << " bytes: " << r.ec.message();
          break;
        }
        std::string reply;
        auto add = [&](FrameType type, std::uint16_t f, std::uint32_t id, std::uint32_t len) {
          HeaderBytes h = EncodeHeader(MakeHeader(type, f, id, len));
          reply.append(reinterpret_cast<const char*>(h.data()), h.size());
        };
        std::size_t at = 0;
        for (bool bad = false; !bad && in.size() - at >= kHeaderSize;) {
          HeaderBytes bytes;
          std::memcpy(bytes.data(), in.data() + at, kHeaderSize);
          const Header h = DecodeHeader(bytes);
          const auto type = static_cast<FrameType>(h.type);
          const std::size_t payload = type == FrameType::Data ? h.length : 0;
          if (h.version != 0 || h.type > 3 || payload > 262144) {
            bad = true;
          } else if (in.size() - at < kHeaderSize + payload) {
            break;  // the rest of the payload is still to come
          } else if (type == FrameType::Data) {
            bad = h.stream_id != 1 || h.flags != 0 ||
                  in.compare(at + kHeaderSize, payload, sent, seen.data.size(), payload) != 0;
            seen.data.append(in, at + kHeaderSize, payload);
            if (h.length > 0) add(FrameType::WindowUpdate, 0, 1, h.length);
          } else if (type == FrameType::WindowUpdate) {
            bad = h.length != 0 || (h.stream_id == 1) == (h.flags == flags::kRst) ||
                  !(h.flags == flags::kAck || h.flags == flags::kFin || h.flags == flags::kRst);
            seen.acks += h.flags == flags::kAck;
            seen.resets += h.flags == flags::kRst;
            seen.fin = seen.fin || h.flags == flags::kFin;
          } else if (type == FrameType::Ping && h.flags == flags::kSyn) {
            ++seen.our_pings;
            add(FrameType::Ping, flags::kAck, 0, h.length);
          } else if (type == FrameType::Ping && h.flags == flags::kAck) {
            bad = asked.erase(h.length) == 0;
            ++seen.answers;
          } else if (type == FrameType::GoAway) {
            bad = h.length != 0 || h.flags != 0;
            ++seen.goaways;
          } else {
            bad = true;
          }
          if (bad) {
            ADD_FAILURE() << "malformed frame after " << seen.data.size() << " bytes: type "
                          << int{h.type} << " flags " << h.flags << " stream " << h.stream_id
                          << " length " << h.length;
            fx.session->Close();
            co_return;
          }
          at += kHeaderSize + payload;
        }
        in.erase(0, at);
        // Work that competes with the stream's frames: ping answers, and resets of streams
        // beyond the backlog (or, after our goaway, refused).
        asked.insert(next_ping);
        add(FrameType::Ping, flags::kSyn, 0, next_ping++);
        add(FrameType::WindowUpdate, flags::kSyn, next_stream, 0);
        next_stream += 2;
        CO_ASSERT_TRUE(!(co_await fx.theirs->Write(asio::buffer(reply))).ec);
      }
    };
    co_await (writer() && peer());
  });
  EXPECT_EQ(seen.data.size(), sent.size());
  EXPECT_TRUE(seen.data == sent);
  EXPECT_TRUE(seen.fin);
  EXPECT_EQ(seen.acks, 1);
  EXPECT_EQ(seen.goaways, 1);
  EXPECT_GT(seen.resets, 0);
  EXPECT_GT(seen.our_pings, 0);
  EXPECT_GT(seen.answers, 0);
  EXPECT_GT(carrying->tries, 10);
  EXPECT_FALSE(fx.session->IsClosed()) << fx.session->Cause().message();
}

// A protocol error while the peer reads nothing: the session ends and its connection closes
// within the write limit, goaway or not; and no goaway goes out after half a frame.
TEST(Session, EndingWhileThePeerDoesNotReadClosesTheConnection) {
  std::string big(100000, 'x');
  for (int half_written : {0, 1}) {
    Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return std::make_shared<GatedConn>(c); });
    auto* gated = static_cast<GatedConn*>(fx.ours.get());
    fx.Run([&]() -> asio::awaitable<void> {
      auto stream = co_await OpenAndAccept(fx, 1);
      // Half-written: the frame's first batch goes out and the second waits.
      gated->Allow(half_written);
      auto writer = [&]() -> asio::awaitable<void> {
        co_await stream->Write(asio::buffer(big.data(), half_written ? big.size() : 1000));
      };
      auto peer = [&]() -> asio::awaitable<void> {
        co_await Sleep(20ms);
        auto start = Clock::now();
        co_await fx.peer.Send(FrameType::WindowUpdate, flags::kSyn, 1, 0);  // duplicate stream
        std::string received;
        for (;;) {
          fx.peer.conn->SetReadDeadline(Clock::now() + 2s);
          char buf[65536];
          util::IoResult r = co_await fx.peer.conn->Read(asio::buffer(buf));
          received.append(buf, r.n);
          if (r.ec) {
            EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
            break;
          }
        }
        EXPECT_LT(Clock::now() - start, 1500ms) << half_written;
        EXPECT_EQ(fx.session->Cause().message(), "duplicate stream initiated");
        if (half_written) {
          // The header and the first part of the payload, then the end: no goaway inside.
          EXPECT_EQ(received.size(), 65536u);
          EXPECT_EQ(received.find("\x03", kHeaderSize), std::string::npos);
        } else {
          EXPECT_TRUE(received.empty());
        }
      };
      co_await (writer() && peer());
    });
  }
}

// The FIN of a data frame whose payload arrives in pieces ends the stream after that payload.
TEST(Streams, FinTakesEffectAfterItsPayload) {
  Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return testing::Chunked(c, 1); });
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    auto reader = [&]() -> asio::awaitable<void> {
      std::string got;
      char buf[16];
      for (;;) {
        util::IoResult r = co_await stream->Read(asio::buffer(buf));
        got.append(buf, r.n);
        if (r.ec) {
          EXPECT_EQ(r.ec, asio::error::eof);
          break;
        }
      }
      EXPECT_EQ(got, "hello world");
    };
    auto peer = [&]() -> asio::awaitable<void> {
      co_await fx.peer.Data(1, "hello");
      co_await Sleep(20ms);
      co_await fx.peer.Data(1, " world", flags::kFin);
    };
    co_await (reader() && peer());
  });
}

// Our end of the connection, calling `after_write` with the bytes written so far.
class WatchedConn : public util::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<util::IoResult> Write(asio::const_buffer b) override {
    util::IoResult r = co_await inner()->Write(b);
    total_ += r.n;
    if (after_write) after_write(total_);
    co_return r;
  }
  std::function<void(std::size_t)> after_write;

 private:
  std::size_t total_ = 0;
};

// A write cancelled just after one of its frames went out reports that frame's bytes and ends,
// instead of throwing from its next wait.
TEST(Streams, WriteCancelledAfterAFrameReportsItsBytes) {
  Fixture fx(Fixture::Quiet(), [](util::ConnPtr c) { return std::make_shared<WatchedConn>(c); });
  auto* watched = static_cast<WatchedConn*>(fx.ours.get());
  fx.Run([&]() -> asio::awaitable<void> {
    auto stream = co_await OpenAndAccept(fx, 1);
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    // Once the whole first frame is out, the cancellation comes before the writer resumes.
    bool emitted = false;
    watched->after_write = [&, ex](std::size_t total) {
      if (!emitted && total >= 2 * kHeaderSize + 262144) {
        emitted = true;
        asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
      }
    };
    std::string big(600000, 'w');
    std::promise<util::IoResult> written;
    bool threw = false;
    asio::co_spawn(
        ex, stream->Write(asio::buffer(big)),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, util::IoResult r) {
          threw = e != nullptr;
          written.set_value(r);
        }));
    std::size_t received = 0;
    while (auto f = co_await fx.peer.Next(200ms))
      received += f->payload.size();
    EXPECT_FALSE(threw);
    util::IoResult r = written.get_future().get();
    EXPECT_EQ(r.ec, asio::error::operation_aborted);
    EXPECT_EQ(r.n, 262144u);
    EXPECT_EQ(received, 262144u);
  });
}

// A stream's receive buffer: bytes waiting in it survive every move, it grows by doubling up to
// the window (or to what a frame needs), and drained buffers are reused within the pool's bound.
TEST(ReceiveBuffers, KeepBytesGrowByDoublingAndReuseWithinTheBound) {
  struct Step {
    std::size_t take;    // bytes a read takes first
    std::size_t arrive;  // bytes of the next frame
    std::size_t capacity;
  };
  const Step steps[] = {
      {0, 1000, 1000},     // the first frame's size
      {0, 1000, 2000},     // doubled
      {1500, 1200, 2000},  // moved to the front: 500 + 1200 fit
      {0, 1000, 4000},     // doubled, the 1700 bytes copied
      {0, 9000, 11700},    // more than double: what the frame needs
      {0, 5000, 23400},    // doubled
      {0, 10000, 32768},   // capped by the window
  };
  ReceiveBufferPool pool(8192);
  ReceiveBuffer buffer;
  std::size_t head = 0, tail = 0;
  std::string expected;  // what waits in the buffer
  char next = 'a';
  for (const Step& step : steps) {
    head += step.take;
    expected.erase(0, step.take);
    char* dest = MakeRoom(buffer, head, tail, step.arrive, 32768, pool);
    std::string frame(step.arrive, next++);
    std::memcpy(dest, frame.data(), frame.size());
    tail += step.arrive;
    expected += frame;
    EXPECT_EQ(buffer.capacity, step.capacity);
    ASSERT_EQ(std::string(buffer.data.get() + head, tail - head), expected);
  }
  // Outgrown buffers are freed; drained ones are kept within the bound.
  EXPECT_EQ(pool.FreeBytes(), 0u);
  for (std::size_t size : {1000, 2000, 4000, 9000})
    pool.Give(ReceiveBuffer{std::make_unique<char[]>(size), size});
  EXPECT_EQ(pool.FreeBytes(), 7000u);                // 9000 more would pass the bound
  EXPECT_EQ(pool.Take(1500, 1500).capacity, 2000u);  // the smallest that is large enough
  EXPECT_EQ(pool.Take(5000, 5000).capacity, 5000u);  // none is: a new one
  EXPECT_EQ(pool.FreeBytes(), 5000u);
}

}  // namespace
}  // namespace bridge::multiplexer
