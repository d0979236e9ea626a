/*
 * Checks how MultiplexConnection frames messages: an 8-byte little-endian length, then the
 * payload. Most tests join two ends of an in-process pair, wrap one in a MultiplexConnection and
 * use the other as a raw peer, so that they can send malformed frames or compare the exact bytes
 * sent. Log lines are captured where the wording matters. The metrics are shared by the whole
 * process, so tests compare them with a value read beforehand.
 */
#include "messages/multiplex_connection.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.hpp"
#include "support/async.hpp"

namespace bridge::messages {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ConnPair;
using testing::LogCapture;
using testing::RunCoroutine;

// Going through uint64_t makes the shifts well defined for negative lengths too: 131073 (0x20001)
// becomes 01 00 02 00 00 00 00 00, and -1 becomes eight ff bytes.
std::string Header(std::int64_t length) {
  std::string h(8, '\0');
  auto u = static_cast<std::uint64_t>(length);
  for (int i = 0; i < 8; ++i)
    h[i] = static_cast<char>(u >> (8 * i));
  return h;
}

// Uses EXPECT because gtest's ASSERT macros contain a plain return, which a coroutine cannot have.
// The bytes are held by value so that they outlive the suspended write.
asio::awaitable<void> WriteRaw(util::Conn& conn, std::string bytes) {
  util::IoResult r = co_await conn.Write(asio::buffer(bytes));
  EXPECT_FALSE(r.ec);
}

std::uint64_t SampleCount(prometheus::Histogram& h) {
  return h.Collect().histogram.sample_count;
}

// 131072 is the largest length accepted. Its payload of x's still fails to decode, so each case
// ends in an error and only the message tells a refused length from a bad payload. Refused lengths
// are logged in hex and then in decimal, followed by what else was on the channel: of the 40 y's
// sent after the header, 30 are quoted.
TEST(Framing, SizeLimitEdges) {
  struct Case {
    std::int64_t length;
    std::string after;  // bytes the peer sends after the header
    bool invalid;
    std::string first_line, second_line;
  };
  const Case cases[] = {
      {131072, std::string(131072, 'x'), false, "", ""},
      {131073, "abc", true, "Received message with size past limit 20001 131073\n",
       "Remaining bytes on channel: abc"},
      {-1, std::string(40, 'y'), true, "Received message with size past limit -1 -1\n",
       "Remaining bytes on channel: " + std::string(30, 'y')},
      {0, "", true, "Received message with size past limit 0 0\n", "Remaining bytes on channel: "},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [ours, theirs] = ConnPair(io);
    LogCapture logs;
    MultiplexConnection mc(ours, logs.context());
    RunCoroutine(io, [&]() -> asio::awaitable<void> {
      co_await WriteRaw(*theirs, Header(c.length) + c.after);
      Unpacked r = co_await mc.ReadMsg();
      EXPECT_TRUE(r.error);
      EXPECT_EQ(r.error.message() == "invalid size", c.invalid) << r.error.message();
      if (c.invalid) {
        EXPECT_EQ(logs.messages(), (std::vector<std::string>{c.first_line, c.second_line}));
      }
    });
  }
}

// The payload is a real packed message, so a piece lost or repeated while assembling it would fail
// to decode.
TEST(Framing, PiecesAreAssembledAndNothingAfterTheFrameIsConsumed) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  MultiplexConnection mc(testing::Chunked(ours, 3), Context());
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    std::string payload = packMessage(Ping{util::Now(), {}}).bytes;
    co_await WriteRaw(*theirs,
                      Header(static_cast<std::int64_t>(payload.size())) + payload + "NEXT");
    Unpacked r = co_await mc.ReadMsg();
    EXPECT_FALSE(r.error) << r.error.message();
    char rest[16];
    // Reads from the underlying connection, past the wrapper: had ReadMsg taken more than its
    // frame, some of these four bytes would be missing.
    util::IoResult left = co_await util::ReadFull(*ours, asio::buffer(rest, 4));
    EXPECT_EQ(std::string(rest, left.n), "NEXT");
  });
}

TEST(Framing, ConcurrentSendsNeverInterleave) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  MultiplexConnection sender(ours, Context());
  MultiplexConnection receiver(theirs, Context());
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Two of these loops run at once on the same sender, with messages of different types, so a
    // frame torn by the other would reach the receiver as a bad length or a payload that does not
    // decode.
    auto send_many = [&](bool pings) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        const Message m = pings ? Message(Ping{util::Now(), {}})
                                : Message(Pong{util::Now(), util::Now(), Status::ShuttingDown, {}});
        EXPECT_FALSE(co_await sender.WriteMsgTyped(m, 5s));
      }
    };
    auto receive_all = [&]() -> asio::awaitable<void> {
      // Must equal the total of both senders, 2 * 200: this read has no deadline, so a higher
      // count would wait for a message that never comes.
      for (int i = 0; i < 400; ++i) {
        Unpacked r = co_await receiver.ReadMsg();
        EXPECT_FALSE(r.error) << r.error.message();
        if (r.error) co_return;
      }
    };
    co_await (send_many(true) && send_many(false) && receive_all());
  });
}

// The messages are built once, so their timestamps are the same in the expected bytes and in what
// the connections send. Packing can add ids to the table it is given, so the expected frames are
// packed in the same order as the sends below: ping, pong, ping, then the third connection's pong.
TEST(Framing, TypeIdsHoldAcrossTheConnectionsThatShareThem) {
  const Message ping = Ping{util::Now(), {}};
  const Message pong = Pong{util::Now(), util::Now(), Status::ShuttingDown, {}};
  auto framed = [](const std::string& payload) {
    return Header(static_cast<std::int64_t>(payload.size())) + payload;
  };
  // The first connection numbers Ping first and keeps its ids; a connection with a table of its
  // own starts afresh; one that shares the first one's table (a client's next connection) goes
  // on with its ids.
  TypeIds first_ids;
  std::string first = framed(packMessage(ping, first_ids).bytes);
  first += framed(packMessage(pong, first_ids).bytes);
  first += framed(packMessage(ping, first_ids).bytes);
  const std::string second = framed(packMessage(pong).bytes);
  const std::string third = framed(packMessage(pong, first_ids).bytes);

  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  auto [ours2, theirs2] = ConnPair(io);
  auto [ours3, theirs3] = ConnPair(io);
  // A separate table from first_ids: it starts empty and must reach the same ids through the
  // connections' own sends.
  auto shared = std::make_shared<TypeIds>();
  MultiplexConnection mc(ours, Context(), shared);
  MultiplexConnection mc2(ours2, Context());
  MultiplexConnection mc3(ours3, Context(), shared);
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    for (const Message* m : {&ping, &pong, &ping})
      EXPECT_FALSE(co_await mc.WriteMsgTyped(*m, 5s));
    EXPECT_FALSE(co_await mc2.WriteMsgTyped(pong, 5s));
    EXPECT_FALSE(co_await mc3.WriteMsgTyped(pong, 5s));
    std::string got(first.size(), '\0');
    EXPECT_FALSE((co_await util::ReadFull(*theirs, asio::buffer(got))).ec);
    EXPECT_EQ(got, first);
    std::string got2(second.size(), '\0');
    EXPECT_FALSE((co_await util::ReadFull(*theirs2, asio::buffer(got2))).ec);
    EXPECT_EQ(got2, second);
    std::string got3(third.size(), '\0');
    EXPECT_FALSE((co_await util::ReadFull(*theirs3, asio::buffer(got3))).ec);
    EXPECT_EQ(got3, third);
  });
}

// A send that fails must still be measured: two failed sends add two samples to the wait histogram
// and two to the duration histogram.
TEST(Framing, FailedSendObservesBothTimingsAndReleasesTheLock) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  MultiplexConnection mc(ours, Context());
  auto wait_before = SampleCount(metrics::MuxSendWaitSeconds());
  auto send_before = SampleCount(metrics::MuxSendDurationSeconds());
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    // Closing our own end first makes the sends fail at once, without depending on the peer.
    ours->Close();
    const Message auth = Auth{};
    EXPECT_EQ((co_await mc.WriteMsgJson(auth, 1s)).message(), "use of closed network connection");
    EXPECT_TRUE(co_await mc.WriteMsgJson(auth, 1s));  // the lock was released
  });
  EXPECT_EQ(SampleCount(metrics::MuxSendWaitSeconds()), wait_before + 2);
  EXPECT_EQ(SampleCount(metrics::MuxSendDurationSeconds()), send_before + 2);
}

TEST(Framing, DeadlineInTheMiddleOfAFrameIsATimeout) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  MultiplexConnection mc(ours, Context());
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    // The header promises 10 bytes and 4 arrive, so the deadline expires while the payload is
    // incomplete.
    co_await WriteRaw(*theirs, Header(10) + "half");
    ours->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    Unpacked r = co_await mc.ReadMsg();
    EXPECT_TRUE(util::IsTimeout(r.error)) << r.error.message();
  });
}

TEST(Framing, JsonReadsAndDecodingFailures) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  LogCapture logs;
  MultiplexConnection mc(ours, logs.context());
  double failed_before = metrics::MuxConnectionFailedDeserialisations().Value();
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    // Nothing has been sent yet, so this returns only because the type name is checked before any
    // read.
    auto unknown = co_await mc.ReadMsgJson("Hello");
    EXPECT_EQ(unknown.error.message(), "No type Hello exists");
    // A complete frame with a bad payload: it is consumed whole, so the JSON frame sent next is
    // read from its first byte.
    co_await WriteRaw(*theirs, Header(1) + "\x02");
    Unpacked bad = co_await mc.ReadMsg();
    EXPECT_EQ(bad.error.message(), "Received packet of type 2");
    std::string json = R"({"Success":true,"ServerVersion":"x"})";
    co_await WriteRaw(*theirs, Header(static_cast<std::int64_t>(json.size())) + json);
    auto ok = co_await mc.ReadMsgJson("AuthResp");
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(std::get<AuthResp>(*ok.record).ServerVersion, "x");
    theirs->Close();
    auto closed = co_await mc.ReadMsgJson("AuthResp");
    EXPECT_TRUE(closed.error);
  });
  // Of the three failures only the undecodable payload counts here. The log has two entries, for
  // that payload and for the read after the peer closed; the unknown type name leaves none.
  EXPECT_EQ(metrics::MuxConnectionFailedDeserialisations().Value(), failed_before + 1);
  auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to deserialise [2] (len 1) due to Received packet of type 2");
  EXPECT_EQ(messages[1].rfind("Received error when trying to read from remote: ", 0), 0u);
}

TEST(Framing, ServerTimeOffset) {
  LogCapture logs;
  // The connection has an empty Context, so its line is looked for in the process logger, which is
  // replaced for this test and set again at the end.
  log::SetProcess(logs.logger());
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  MultiplexConnection mc(ours, Context());
  // Offsets are in nanoseconds, so this is 5 s ahead. The clock moves on before the estimate is
  // made, which puts it slightly under 5 s; hence the logged "4.9" and the 100 ms tolerance.
  util::Time ahead = util::Add(util::Now(), 5'000'000'000);
  ahead.mono.reset();
  mc.ComputeTimeOffset(ahead);
  EXPECT_NEAR(static_cast<double>(mc.ServerTimeOffset()), 5e9, 1e8);
  EXPECT_NEAR(static_cast<double>(util::Sub(mc.GetServerTime(), util::Now())), 5e9, 1e8);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("Server time offset estimated at 4.9", 0), 0u)
      << logs.messages()[0];
  log::SetProcess(log::Logger::NewProcessLogger());
}

}  // namespace
}  // namespace bridge::messages
