// The multiplexer's protocol core without sockets or time: the peer's frames go in byte by
// byte, local actions are calls, and the trace says what the core decided.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multiplexer/send_queue.hpp"
#include "support/mux_core_driver.hpp"

namespace bridge::multiplexer {
namespace {

using testing::CoreDriver;
using testing::FrameBytes;
using Step = std::function<void(CoreDriver&)>;

constexpr auto kData = FrameType::Data;
constexpr auto kUpdate = FrameType::WindowUpdate;
constexpr auto kPing = FrameType::Ping;
constexpr auto kGoAway = FrameType::GoAway;
using flags::kAck;
using flags::kFin;
using flags::kRst;
using flags::kSyn;

// The step builders return closures that run later, when the case is played, so they capture their
// arguments by value.
Step Peer(FrameType type, std::uint16_t flag_bits, std::uint32_t id, std::uint32_t length) {
  return [=](CoreDriver& d) { d.Feed(FrameBytes(type, flag_bits, id, length)); };
}
// For frames that FrameBytes is not asked to build. The 12 header bytes are version, type, two of
// flags, four of stream id and four of length, big-endian. Callers pass the size explicitly
// because the literals contain zero bytes.
Step PeerRaw(std::string bytes) {
  return [=](CoreDriver& d) { d.Feed(bytes); };
}
Step Accept(std::uint32_t id) {
  return [=](CoreDriver& d) { d.Accept(id); };
}
Step Consume(std::uint32_t id, std::size_t n) {
  return [=](CoreDriver& d) { d.Consume(id, n); };
}
Step Send(std::uint32_t id, std::size_t n) {
  return [=](CoreDriver& d) { d.Send(id, n); };
}
Step Close(std::uint32_t id) {
  return [=](CoreDriver& d) { d.Close(id); };
}
Step CloseTimedOut(std::uint32_t id) {
  return [=](CoreDriver& d) { d.CloseTimedOut(id); };
}
// From this step on the driver turns new streams away, whatever room the backlog has.
Step Refusing() {
  return [](CoreDriver& d) { d.refusing = true; };
}

// The trace has one line for each decision and is compared as a whole, so an extra or misplaced
// decision fails a case as surely as a missing one. In its flags, 2 is ACK, 4 is FIN and 6 is
// both.
struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* trace;
};

// Window 16, backlog 2: small enough to reach every limit in a few frames.
TEST(MultiplexerCore, FramesAndLocalActions) {
  // Windows start at 16. Sends of 10, 10 and 10 therefore go out as 10, 6 and 0, and 7 bytes after
  // 10 exceed the 6 that remain. Credit waits for half a window, 8: consuming 6 grants nothing, 4
  // more grant 10 together, and the last 6 stay below the mark. In the backlog case, Accept(1)
  // makes room again, so stream 7 is refused for the goaway alone.
  const Case cases[] = {
      {"pings are answered and answers matched",
       {Peer(kPing, kSyn, 0, 7), Peer(kPing, kAck, 0, 9)},
       "answer 7\npong 9\n"},
      {"a stream opens with early data and is acknowledged once",
       {Peer(kData, kSyn, 1, 5), Accept(1), Send(1, 3)},
       "open 1\nread 1 5\nupdate 1 0 flags 2\ndata 1 3 flags 0\n"},
      {"the first frame we send acknowledges even after the peer's FIN",
       {Peer(kUpdate, kSyn | kFin, 1, 0), Close(1)},
       "open 1\nfin 1\nfin-sent 1 flags 6\nrelease 1\n"},
      {"a FIN with data takes effect after the data",
       {Peer(kData, kSyn | kFin, 1, 3)},
       "open 1\nread 1 3\nfin 1\n"},
      {"our close, then the peer's FIN, releases",
       {Peer(kUpdate, kSyn, 1, 0), Accept(1), Close(1), Peer(kData, kFin, 1, 2)},
       "open 1\nupdate 1 0 flags 2\nfin-sent 1 flags 4 timer\nread 1 2\nfin 1\nrelease 1\n"},
      {"a peer that never answers our FIN is reset",
       {Peer(kUpdate, kSyn, 1, 0), Accept(1), Close(1), Close(1), CloseTimedOut(1)},
       "open 1\nupdate 1 0 flags 2\nfin-sent 1 flags 4 timer\nreset-sent 1\nrelease 1\n"},
      {"a second FIN from the peer ends the session",
       {Peer(kUpdate, kSyn | kFin, 1, 0), Peer(kUpdate, kFin, 1, 0)},
       "open 1\nfin 1\nERR unexpected FIN flag in state 3 on stream 1\n"
       "end unexpected flag goaway 1\n"},
      {"a reset releases the stream and later data is skipped, framing intact",
       {Peer(kUpdate, kSyn, 1, 0), Peer(kUpdate, kRst, 1, 0), Peer(kData, 0, 1, 4),
        Peer(kPing, kSyn, 0, 1)},
       "open 1\nreset 1\nrelease 1\nWARN Discarding data for stream: 1\ndiscard 4\nanswer 1\n"},
      {"reset and FIN with data: the reset wins and the data is skipped",
       {Peer(kData, kSyn | kRst | kFin, 1, 3), Peer(kPing, kSyn, 0, 2)},
       "open 1\nreset 1\nrelease 1\ndiscard 3\nanswer 2\n"},
      {"a window update for no stream is noted",
       {Peer(kUpdate, 0, 5, 10)},
       "WARN frame for missing stream: 5\n"},
      {"an ACK for a stream we did not open is noted and applied",
       {Peer(kUpdate, kSyn, 1, 0), Peer(kUpdate, kAck, 1, 4)},
       "open 1\nERR ACK for stream 1 that this side did not open\nsend-window 1 20\n"},
      {"the send window saturates instead of wrapping",
       {Peer(kUpdate, kSyn, 1, 0), Peer(kUpdate, 0, 1, 0xffffffff), Send(1, 100)},
       "open 1\nsend-window 1 4294967295\ndata 1 100 flags 2\n"},
      {"sends stop at the window",
       {Peer(kUpdate, kSyn, 1, 0), Send(1, 10), Send(1, 10), Send(1, 10)},
       "open 1\ndata 1 10 flags 2\ndata 1 6 flags 0\ndata 1 0 flags 0\n"},
      {"a duplicate SYN ends the session with a protocol error",
       {Peer(kUpdate, kSyn, 1, 0), Peer(kUpdate, kSyn, 1, 0)},
       "open 1\nERR duplicate stream declared: 1\nend duplicate stream initiated goaway 1\n"},
      {"data beyond the window ends the session",
       {Peer(kData, kSyn, 1, 10), Peer(kData, 0, 1, 7)},
       "open 1\nread 1 10\nERR receive window exceeded (stream: 1, remain: 6, recv: 7)\n"
       "end recv window exceeded goaway 1\n"},
      {"credit is granted once half a window can go, before the bytes are handed over",
       {Peer(kData, kSyn, 1, 6), Accept(1), Consume(1, 6), Peer(kData, 0, 1, 10), Consume(1, 4),
        Consume(1, 6)},
       "open 1\nread 1 6\nupdate 1 0 flags 2\nread 1 10\nupdate 1 10 flags 0\n"},
      {"the backlog refuses streams beyond it, and so does a goaway read",
       {Peer(kUpdate, kSyn, 1, 0), Peer(kUpdate, kSyn, 3, 0), Peer(kData, kSyn, 5, 2), Accept(1),
        Refusing(), Peer(kUpdate, kSyn, 7, 0)},
       "open 1\nopen 3\nWARN backlog exceeded, forcing connection reset of stream 5\nrefuse 5\n"
       "WARN Discarding data for stream: 5\ndiscard 2\nupdate 1 0 flags 2\n"
       "WARN refusing stream 7 after go away\nrefuse 7\nWARN frame for missing stream: 7\n"},
      {"a normal goaway changes nothing; the others end the session",
       {Peer(kGoAway, 0, 0, 0), Peer(kGoAway, 0, 0, 1)},
       "ERR received protocol error go away\nend remote end sent go away with a protocol error\n"},
      {"an unknown goaway reason",
       {Peer(kGoAway, 0, 0, 9)},
       "ERR received unexpected go away\nend unexpected go away received\n"},
      {"an unknown frame type",
       {PeerRaw(std::string("\0\7\0\0\0\0\0\1\0\0\0\0", 12))},
       "ERR Invalid msg type: 7\nend invalid msg type\n"},
      {"a bad version ends the session before anything else is read",
       {PeerRaw(std::string("\1\0\0\1\0\0\0\1\0\0\0\0", 12)), Peer(kPing, kSyn, 0, 1)},
       "ERR Invalid protocol version: 1\nend invalid protocol version\n"},
  };
  for (const Case& c : cases) {
    // A fresh driver for each case, since a case may end its session. Frames fed after that must
    // leave nothing in the trace, as the bad version case shows with its ping.
    CoreDriver driver(16, 2);
    for (const Step& step : c.steps)
      step(driver);
    EXPECT_EQ(driver.trace, c.trace) << c.name;
  }
}

// Credit is due once half a window could be granted, and never on a stream that is over: the
// peer sends nothing more on it, and its session may be gone.
TEST(MultiplexerCore, NoCreditForAStreamThatIsOver) {
  // Each row puts the stream in one state and says whether credit may still be granted there. One
  // FIN, from either side, does not stop it: after the peer's FIN or ours alone the answer is
  // still yes.
  const struct Case {
    const char* name;
    std::function<void(StreamCore&)> end;
    bool due;
  } cases[] = {
      {"established", [](StreamCore&) {}, true},
      {"the peer's FIN", [](StreamCore& s) { s.ApplyFlags(kFin); }, true},
      {"our FIN", [](StreamCore& s) { s.Close(); }, true},
      {"both FINs",
       [](StreamCore& s) {
         s.Close();
         s.ApplyFlags(kFin);
       },
       false},
      {"the close timer",
       [](StreamCore& s) {
         s.Close();
         s.CloseTimedOut();
       },
       false},
      {"the session's end", [](StreamCore& s) { s.ForceClose(); }, false},
      {"a reset", [](StreamCore& s) { s.ApplyFlags(kRst); }, false},
  };
  for (const Case& c : cases) {
    StreamCore core(1, 16);
    // The first update is owed as the acknowledgement even with no credit to give. It is taken
    // here so that it cannot make an update due in the check below.
    ASSERT_TRUE(core.TakeWindowUpdate(0));  // the acknowledgement
    // Leaves 4 of the 16 bytes of window. With 2 bytes still unread, 16 - 4 - 2 = 10 can be
    // granted, which is above the half-window mark of 8.
    ASSERT_TRUE(core.TakeRecvWindow(12));
    c.end(core);
    // The reader takes 10 of the 12 bytes: 10 of 16 could be granted.
    EXPECT_EQ(core.WindowUpdateDue(2), c.due) << c.name;
    // Asked after WindowUpdateDue, because taking the update uses up the credit; the two must
    // agree in every state.
    EXPECT_EQ(core.TakeWindowUpdate(2).has_value(), c.due) << c.name;
  }
}

// A frame whose waiter records how its wait ended.
class RecordedFrame : public PendingFrame {
 public:
  // The log is borrowed, not owned, and must outlive the frame.
  RecordedFrame(const Header& h, std::string_view payload, std::vector<std::string>* log)
      : PendingFrame(h, payload.data(), payload.size()), log_(log) {}
  bool Waiting() const override { return waiting_; }
  // Only the first result is recorded. A frame that has timed out can still be written to its end,
  // and that later success must not add a second entry.
  void Finish(util::Error result) override {
    if (!waiting_) return;
    waiting_ = false;
    log_->push_back(result ? result.message() : "ok");
  }

 private:
  std::vector<std::string>* log_;
  bool waiting_ = true;
};

// The encoded headers back to back, 12 bytes each, as they should appear on the wire.
std::string Headers(std::initializer_list<Header> headers) {
  std::string out;
  for (const Header& h : headers) {
    HeaderBytes b = EncodeHeader(h);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

// Follows the queue through cut batches, using made-up points in time passed to Expire, so nothing
// waits on a clock. Fill copies queued work into a batch and Written reports that batch as sent; a
// frame's waiter hears of success only then.
TEST(MultiplexerCore, SendQueueOrderHalfWrittenFramesAndExpiry) {
  std::vector<std::string> log;
  SendQueue queue(/*max_answers=*/2, /*max_resets=*/1);
  std::string payload(20, 'p');
  const Header data = MakeHeader(kData, 0, 1, 20);
  const Header ping = MakeHeader(kPing, kSyn, 0, 5);
  auto waited = std::make_unique<RecordedFrame>(data, payload, &log);
  // Push takes ownership, so the raw pointer is used just once, before the frame is handed over.
  auto* data_frame = waited.get();
  data_frame->expires = util::SteadyTime(std::chrono::seconds(10));
  queue.Push(std::move(waited));
  for (std::uint32_t v : {1, 2, 3})
    queue.AnswerPing(v);  // the oldest is dropped
  // The limit of one reset is reached by stream 9, so the call for stream 10 reports that it was
  // not taken.
  EXPECT_TRUE(queue.Reset(9));
  EXPECT_FALSE(queue.Reset(10));

  // A batch that cuts the data frame: answers, the reset, then the frame's start.
  char out[64];
  // Room for three headers (two answers and the reset), the data header and 5 of its 20 payload
  // bytes: 53 bytes in all.
  std::size_t n = queue.Fill(out, 12 * 3 + 12 + 5);
  EXPECT_EQ(std::string(out, n),
            Headers({MakeHeader(kPing, kAck, 0, 2), MakeHeader(kPing, kAck, 0, 3),
                     MakeHeader(kUpdate, kRst, 9, 0), data}) +
                std::string(5, 'p'));
  EXPECT_TRUE(queue.HalfWritten());

  // Urgent work that comes now waits for the rest of the frame begun.
  queue.PushUrgent(std::make_unique<PendingFrame>(ping, nullptr, 0));
  queue.AnswerPing(4);
  // The waiter gives up in time; the frame still goes out whole, from its own copy.
  EXPECT_EQ(queue.Expire(util::SteadyTime(std::chrono::seconds(5)), {}),
            util::SteadyTime(std::chrono::seconds(10)));
  EXPECT_TRUE(log.empty());
  // At 5 s nothing had expired and the call returned the next expiry, 10 s. Reaching exactly that
  // time is enough to end the wait.
  queue.Expire(util::SteadyTime(std::chrono::seconds(10)),
               util::Error(std::make_error_code(std::errc::timed_out)));
  ASSERT_EQ(log.size(), 1u);
  // Once the waiter has given up, its buffer may be reused. Overwriting it shows that the queue no
  // longer reads from it: the 15 bytes still to come are p's.
  payload.assign(20, 'Z');
  // The rest of the frame goes first, or the peer would take other bytes for its payload. Then the
  // answer overtakes the ping, although the ping was queued before it.
  n = queue.Fill(out, sizeof out);
  EXPECT_EQ(std::string(out, n),
            std::string(15, 'p') + Headers({MakeHeader(kPing, kAck, 0, 4), ping}));
  // Everything queued has been copied into the batch, but the queue is not idle until Written
  // confirms it.
  EXPECT_FALSE(queue.HasWork());
  EXPECT_FALSE(queue.Idle());  // the batch is being written
  queue.Written({});
  EXPECT_TRUE(queue.Idle());
  EXPECT_EQ(log.size(), 1u);  // its waiter was told once

  // A frame sent in part by a direct write continues with the rest, header first.
  auto part = std::make_unique<RecordedFrame>(data, std::string_view(payload), &log);
  // 7 of the 12 header bytes count as sent, so the batch starts with the other 5 and then has the
  // whole payload, 25 bytes.
  part->SkipSent(7);
  queue.Push(std::move(part));
  n = queue.Fill(out, sizeof out);
  HeaderBytes hb = EncodeHeader(data);
  EXPECT_EQ(std::string(out, n),
            std::string(reinterpret_cast<const char*>(hb.data()) + 7, 5) + payload);
  // The frame is already in a batch, so this failure passes it by. Had it reached the waiter, the
  // I/O error would have been recorded first and the "ok" from Written ignored.
  queue.FailWaiting(util::Error(std::make_error_code(std::errc::io_error)));
  queue.Written({});
  EXPECT_EQ(log.back(), "ok");
}

}  // namespace
}  // namespace bridge::multiplexer
