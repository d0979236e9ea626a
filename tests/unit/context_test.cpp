/*
 * Checks how cancellation, callbacks and the logger pass through a tree of contexts. Each
 * WithCancel yields a context and the function that ends it; ending one reaches its descendants
 * but not its parent or siblings. The last two tests wait on a context from coroutines, once
 * cancelled from another thread and once racing a timer.
 */
#include "util/sync/context.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [sibling, cancel_sibling] = parent.WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  // A child made from a parent that has already ended is done from the start.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context().Done());
}

TEST(Context, OnDoneRunsOnceAndRegistrationsCanBeDropped) {
  auto [ctx, cancel] = Context().WithCancel();
  int fired = 0, dropped = 0;
  // The returned registration has to be kept: destroying it, as happens to gone below, withdraws
  // the callback.
  auto keep = ctx.OnDone([&] { ++fired; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once, which takes fired from 1 to 2.
  auto after = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, LoggerTravelsWithTheScope) {
  std::vector<std::string> lines;
  log::Logger logger(
      [&](std::string_view l) {
        lines.emplace_back(l);
        return std::error_code();
      },
      log::Format::Json, log::Level::Info);
  Context ctx = Context().WithLogger(logger.With("component", "client"));
  auto [child, cancel] = ctx.WithCancel();
  log::Ctx(child).Info("hello");
  // A context without a logger discards its lines, so the count below stays at 1.
  log::Ctx(Context()).Error("nobody hears this");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"component\":\"client\""), std::string::npos);
}

TEST(Context, AsyncWaitWakesOnCancelFromAnotherThread) {
  asio::io_context io;
  auto [ctx, cancel] = Context().WithCancel();
  bool woke = false;
  asio::co_spawn(
      io,
      [&, c = ctx]() -> asio::awaitable<void> {
        co_await c.AsyncWait(asio::use_awaitable);
        woke = true;
      },
      asio::detached);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  io.run();  // returns only once the wait has completed: the wait holds work
  canceller.join();
  EXPECT_TRUE(woke);
}

TEST(Context, RaceAgainstTimerEitherWay) {
  asio::io_context io;
  auto [ended, cancel_ended] = Context().WithCancel();
  cancel_ended();
  auto [open, cancel_open] = Context().WithCancel();
  std::vector<int> winners;
  // The ended context completes its wait without the timer and gives index 0; the open one loses
  // to the 10 ms timer and gives index 1.
  for (const Context* c : {&ended, &open}) {
    asio::co_spawn(
        io,
        [&, c]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
          auto result =
              co_await (c->AsyncWait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          winners.push_back(static_cast<int>(result.index()));
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(winners, (std::vector<int>{0, 1}));
  // The lost wait left nothing behind that a later cancel could touch.
  cancel_open();
  // The first run stopped the io_context when its work ran out; without a restart the next run
  // would return immediately and prove nothing.
  io.restart();
  io.run();
  EXPECT_EQ(winners.size(), 2u);
}

}  // namespace
}  // namespace bridge
