/*
 * Keeps a control connection alive with two loops over one MultiplexConnection: Pinger writes on a
 * timer, Consumer handles one incoming message after another. A failed ping or read ends its own
 * loop; an idle read time-out or a pong that could not be written does not. PingHandler owns the
 * connection, context and arguments that both loops use by reference, so it has to await them both
 * before it returns.
 */
#include "mux/ping_handler.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.hpp"
#include "trace/trace.hpp"
#include "util/sync/run_both.hpp"
#include "util/text/text.hpp"

namespace bridge::mux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::Error;

// The timer is set again only after the write is done, so the first ping goes out one interval
// after the start. With the default settings, a write that takes 2 s puts the next ping 32 s after
// the last one began.
asio::awaitable<Error> Pinger(messages::MultiplexConnection& connection, const Context& ctx,
                              const PingHandlerArgs& args) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(args.settings.ping_interval);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    // Done is asked as well, since the timer can win the race just as the context ends.
    if (woke.index() == 1 || ctx.Done()) co_return Error{};
    const messages::Message ping = messages::Ping{util::Now(), args.own_uuid};
    Error error = co_await connection.WriteMsgTyped(ping, args.settings.ping_write_timeout);
    if (error) {
      log::Ctx(ctx).Info("Couldn't send ping: {}", error.message());
      co_return error;
    }
  }
}

asio::awaitable<Error> Consumer(messages::MultiplexConnection& connection, const Context& ctx,
                                const PingHandlerArgs& args) {
  for (;;) {
    if (ctx.Done()) co_return Error{};
    Error error = co_await consumeFromMultiplexedConnection(connection, ctx, args);
    if (error) {
      log::Ctx(ctx).Info("Error consuming from multiplexed connection: {}", error.message());
      co_return error;
    }
  }
}

}  // namespace

std::int64_t LatencyMilliseconds(const util::Time& now, const util::Time& sent) {
  util::Time wall = now;
  wall.mono.reset();  // a transmitted time carries no monotonic reading
  // A difference of 1,999,999 ns counts as 1 ms, and a wall clock set back in between can give a
  // negative latency.
  return util::Sub(wall, sent) / 1'000'000;
}

asio::awaitable<Error> consumeFromMultiplexedConnection(messages::MultiplexConnection& connection,
                                                        const Context& ctx,
                                                        const PingHandlerArgs& args) {
  (void)connection.conn().SetReadDeadline(std::chrono::steady_clock::now() +
                                          args.settings.read_timeout);
  trace::Task reading("Reading from mux");
  messages::Unpacked read = co_await connection.ReadMsg();
  reading.End();
  if (read.error) {
    // Silence is no error here: the next call sets a new deadline, and Consumer gets to look at
    // the context in between.
    if (util::IsTimeout(read.error)) {
      log::Ctx(ctx).Trace("Nothing was written within the timeout");
      co_return Error{};
    }
    co_return read.error;
  }
  if (args.message_notification) args.message_notification();
  trace::Task dispatching("Dispatching read message");
  if (auto* ping = std::get_if<messages::Ping>(&*read.record)) {
    trace::Region ponging(&dispatching, "sending_pong");
    messages::Status status =
        args.status_supplier ? args.status_supplier() : messages::Status::Active;
    // The ping's own Sent goes back unchanged, so that its sender can measure with a single clock.
    const messages::Message pong = messages::Pong{ping->Sent, util::Now(), status, args.own_uuid};
    Error error = co_await connection.WriteMsgTyped(pong, args.settings.pong_write_timeout);
    if (error) log::Ctx(ctx).Warn("Couldn't send pong back: {}", error.message());
    co_return Error{};
  }
  // std::get throws on anything but a Pong, so a new message type needs its own branch before this
  // line.
  const auto& pong = std::get<messages::Pong>(*read.record);
  util::Time now = util::Now();
  std::int64_t latency_ms = LatencyMilliseconds(now, pong.Sent);
  metrics::ClientLatencyMs()
      .Add({{"organization_id", std::to_string(args.organization_id)},
            {"bridge_name", args.bridge_name}})
      .Set(static_cast<double>(latency_ms));
  metrics::ControlLatencySeconds().Set(static_cast<double>(latency_ms) / 1000);
  util::Time again = util::Now();
  again.mono.reset();
  log::Ctx(ctx).Debug("Latency {}", util::FormatDuration(util::Sub(again, pong.Sent)));
  if (args.server_status_callback)
    args.server_status_callback(now.unix_sec, pong.Uuid, pong.Status);
  if (args.pong_notification) args.pong_notification();
  co_return Error{};
}

asio::awaitable<Error> PingHandler(util::ConnPtr conn, Context ctx, PingHandlerArgs args) {
  messages::MultiplexConnection connection(std::move(conn), ctx, args.type_ids);
  // The group keeps the first error in time; neither task stops the other.
  std::optional<Error> first;
  // Each coroutine reaches `first` through this lambda object, so the lambda has to stay a named
  // local that outlives both tasks.
  auto record = [&first](asio::awaitable<Error> task) -> asio::awaitable<void> {
    Error error = co_await std::move(task);
    if (error && !first) first = error;
  };
  asio::awaitable<Error> pinger = Pinger(connection, ctx, args);
  asio::awaitable<Error> consumer = Consumer(connection, ctx, args);
  co_await util::RunBoth(record(std::move(pinger)), record(std::move(consumer)));
  co_return first.value_or(Error{});
}

}  // namespace bridge::mux
