/*
 * Runs PingHandler on one end of a connected pair while the test plays the service on the other
 * end, and checks the replies, callbacks, latency gauge, log lines and final error. The connection
 * tests join the handler with a second coroutine through &&, which resumes only when both are
 * done. That second coroutine therefore has to end the handler, by cancelling its context, closing
 * the far end or both; otherwise the test would hang. Results captured by reference are read after
 * RunCoroutine returns. The truncation of the latency is tested apart, on fixed times.
 */
#include "mux/ping_handler.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.hpp"
#include "support/async.hpp"

namespace bridge::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using messages::MultiplexConnection;
using testing::ConnPair;
using testing::LogCapture;
using testing::RunCoroutine;

// The values go in by position, so they depend on the member order of PingSettings. The 30 and 25
// ms ones let several rounds pass within a short test.
PingSettings Fast() {
  return {std::chrono::milliseconds(30), 1s, 1s, std::chrono::milliseconds(25)};
}

using testing::Sleep;

// Both labels must match what the handler reports under; the id is looked up as decimal text, 42
// as "42".
double Gauge(std::int64_t org, const std::string& name) {
  return metrics::ClientLatencyMs()
      .Add({{"organization_id", std::to_string(org)}, {"bridge_name", name}})
      .Value();
}

TEST(PingHandler, AnswersPingsSendsPingsAndReportsPongs) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  auto [ctx, cancel] = Context().WithCancel();
  // The service has a context of its own, so cancel() reaches the handler and leaves the service's
  // reads and writes alone.
  MultiplexConnection service(theirs, Context());
  util::Uuid server{};
  // One non-zero byte tells this id from the zero Uuid expected in the handler's own messages.
  server[0] = 0xab;
  std::vector<std::pair<util::Uuid, messages::Status>> statuses;
  int notifications = 0;
  PingHandlerArgs args;
  args.organization_id = 42;
  args.bridge_name = "lab";
  args.server_status_callback = [&](std::int64_t secs, const util::Uuid& id, messages::Status s) {
    EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(util::Now().unix_sec), 2);
    statuses.emplace_back(id, s);
  };
  args.pong_notification = [&] { ++notifications; };
  args.settings = Fast();
  util::Error result;
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto handler = [&]() -> asio::awaitable<void> {
      result = co_await PingHandler(ours, ctx, args);
    };
    auto service_side = [&]() -> asio::awaitable<void> {
      util::Time sent = util::Now();
      // Only the zone changes, not the instant: unix_sec stays as it was, so the pong can be
      // checked for both the time and the offset.
      sent.zone = util::Time::Zone::Fixed;
      sent.offset = 3600;
      const messages::Message first_ping = messages::Ping{sent, server};
      EXPECT_FALSE(co_await service.WriteMsgTyped(first_ping, 1s));
      int pings = 0;
      bool answered = false;
      // The handler's pings and its pong may come in any order, so the loop counts both. A second
      // ping shows that sending repeats.
      while (pings < 2 || !answered) {
        messages::Unpacked r = co_await service.ReadMsg();
        if (r.error) {
          ADD_FAILURE() << r.error.message();
          co_return;
        }
        if (auto* pong = std::get_if<messages::Pong>(&*r.record)) {
          answered = true;
          EXPECT_EQ(pong->Sent.unix_sec, sent.unix_sec);
          EXPECT_EQ(pong->Sent.offset, 3600);  // echoed with its zone
          EXPECT_EQ(pong->Status, messages::Status::Active);
          EXPECT_TRUE(util::IsZeroUuid(pong->Uuid));
          // The difference is in nanoseconds and may have either sign; less than one second
          // passes.
          EXPECT_LT(std::abs(util::Sub(util::Now(), pong->Received)), 1'000'000'000);
        } else {
          ++pings;
          EXPECT_TRUE(util::IsZeroUuid(std::get<messages::Ping>(*r.record).Uuid));
        }
      }
      // Pongs with a Sent 1.9 ms in the past and 2 s in the future.
      util::Time past = util::Add(util::Now(), -1'900'000);
      // Without the monotonic reading, the latency can only come from the wall clock.
      past.mono.reset();
      const messages::Message late =
          messages::Pong{past, util::Now(), messages::Status::ShuttingDown, server};
      EXPECT_FALSE(co_await service.WriteMsgTyped(late, 1s));
      // Polled, and the future far enough ahead, for a loaded machine that is slow to answer.
      for (int i = 0; i < 200 && Gauge(42, "lab") < 1; ++i)
        co_await Sleep(5ms);
      // 1.9 ms truncates to 1, and delivery time can only add to it, hence a lower bound and not
      // an exact value.
      EXPECT_GE(Gauge(42, "lab"), 1);
      util::Time future = util::Add(util::Now(), 2'000'000'000);
      future.mono.reset();
      const messages::Message early =
          messages::Pong{future, util::Now(), messages::Status::Active, server};
      EXPECT_FALSE(co_await service.WriteMsgTyped(early, 1s));
      // The gauge is still positive from the late pong, so this waits for the new value. Sent 2 s
      // ahead gives about -2000 ms, which leaves ample room for a slow delivery.
      for (int i = 0; i < 200 && Gauge(42, "lab") > 0; ++i)
        co_await Sleep(5ms);
      EXPECT_LE(Gauge(42, "lab"), 0);
      cancel();
      theirs->Close();
    };
    co_await (handler() && service_side());
  });
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].first, server);
  EXPECT_EQ(statuses[0].second, messages::Status::ShuttingDown);
  EXPECT_EQ(statuses[1].second, messages::Status::Active);
  EXPECT_EQ(notifications, 2);
}

TEST(PingHandler, LatencyIsTruncatedTowardZero) {
  util::Time now;
  now.unix_sec = 1767323045;
  now.nsec = 500'000'000;
  // Only now has a monotonic reading; sent loses its own below, so the two have just the wall
  // clock in common.
  now.mono = 1;
  struct Case {
    std::int64_t sent_offset_ns;  // sent = now + offset
    std::int64_t ms;
  };
  // Latency is now minus sent, so the sign flips: an offset of -1'900'000 ns is 1.9 ms and gives
  // 1. The offset 1'500'000 is -1.5 ms and gives -1, where rounding down would give -2.
  for (const Case& c : {Case{-1'900'000, 1}, Case{1'500'000, -1}, Case{-900'000, 0}, Case{0, 0},
                        Case{-2'000'000'000, 2000}}) {
    util::Time sent = util::Add(now, c.sent_offset_ns);
    sent.mono.reset();
    EXPECT_EQ(LatencyMilliseconds(now, sent), c.ms) << c.sent_offset_ns;
  }
}

TEST(PingHandler, SilenceGivesTraceLinesOnly) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  LogCapture logs;
  auto [ctx, cancel] = logs.context().WithCancel();
  PingHandlerArgs args;
  args.settings = Fast();
  // Far longer than the 90 ms the test runs, so no ping interval elapses while the far end stays
  // silent.
  args.settings.ping_interval = 10s;
  util::Error result;
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto stop = [&]() -> asio::awaitable<void> {
      co_await Sleep(90ms);
      cancel();  // the pinger ends at once; the consumer after its current read
    };
    auto handler = [&]() -> asio::awaitable<void> {
      result = co_await PingHandler(ours, ctx, args);
    };
    co_await (handler() && stop());
  });
  EXPECT_FALSE(result) << result.message();
  auto messages = logs.messages();
  // A lower bound, since the number of waits that fit before the cancel depends on timing. A
  // timeout must neither end the handler nor become its result.
  EXPECT_GE(messages.size(), 3u);
  for (const auto& m : messages)
    EXPECT_EQ(m, "Nothing was written within the timeout");
}

TEST(PingHandler, UndecodablePayloadEndsTheConsumerAndTheHandlerKeepsItsError) {
  asio::io_context io;
  auto [ours, theirs] = ConnPair(io);
  LogCapture logs;
  auto [ctx, cancel] = logs.context().WithCancel();
  PingHandlerArgs args;
  args.settings = Fast();
  util::Error result;
  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto handler = [&]() -> asio::awaitable<void> {
      result = co_await PingHandler(ours, ctx, args);
    };
    auto service_side = [&]() -> asio::awaitable<void> {
      // The explicit length 8 keeps the zero bytes, which would otherwise end the literal. The
      // last byte, 2, is the type that the error reports.
      std::string frame = std::string("\x01\0\0\0\0\0\0\0", 8) + "\x02";
      co_await theirs->Write(asio::buffer(frame));
      // Gives the consumer time to fail on the frame before the close can cause an error of its
      // own.
      co_await Sleep(20ms);
      theirs->Close();  // the pinger's next send fails too, later
    };
    co_await (handler() && service_side());
  });
  // The first error wins: the pinger's later failure on the closed connection must not replace it.
  EXPECT_EQ(result.message(), "Received packet of type 2");
  EXPECT_TRUE(logs.Has("Error consuming from multiplexed connection: Received packet of type 2"));
}

}  // namespace
}  // namespace bridge::mux
