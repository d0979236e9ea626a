#include "util/sync/run_both.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/sync/cancellation.hpp"

namespace bridge::util {

namespace asio = boost::asio;

namespace {

// What the two tasks and their waiter share; the tasks own it, so that nothing is kept alive
// in a circle when the event loop is torn down under a wait. Lighter than Asio's parallel
// group, which an idle tunnel would hold twice for as long as it is open.
struct Both {
  int running = 2;
  std::exception_ptr failure;
  asio::cancellation_signal signals[2];
  // Emplaced, never assigned: Asio 1.81's move assignment of any_completion_handler recurses.
  std::optional<asio::any_completion_handler<void(std::exception_ptr)>> waiter;
  asio::any_io_executor waiter_executor;
  asio::cancellation_slot waiter_slot;

  void Wake() {
    if (!waiter) return;
    if (waiter_slot.is_connected()) waiter_slot.clear();
    asio::any_completion_handler<void(std::exception_ptr)> h(std::move(*waiter));
    waiter.reset();
    asio::post(waiter_executor,
               [h = std::move(h), e = failure]() mutable { std::move(h)(std::move(e)); });
  }
};

}  // namespace

asio::awaitable<void> RunBoth(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto executor = co_await asio::this_coro::executor;
  auto both = std::make_shared<Both>();
  asio::awaitable<void> tasks[2] = {std::move(a), std::move(b)};
  // The tasks start only once the waiter is in place: a caller cancelled before then starts
  // nothing, and one cancelled while they start reaches them, so that the caller never goes on
  // while a task runs. Completes with the failure kept, if any, which the await rethrows.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&both, &tasks, executor](auto handler) {
        Both* shared = both.get();  // alive while a task runs, so while the waiter can be cancelled
        shared->waiter_executor = asio::get_associated_executor(handler);
        shared->waiter_slot = asio::get_associated_cancellation_slot(handler);
        // Wrapping the handler takes over its slot: ours is assigned after.
        shared->waiter.emplace(std::move(handler));
        if (shared->waiter_slot.is_connected()) {
          shared->waiter_slot.assign([shared](asio::cancellation_type type) {
            for (auto& signal : shared->signals)
              signal.emit(type);
          });
        }
        for (int i = 0; i < 2; ++i) {
          auto ended = [both, i](std::exception_ptr e) {
            if (e) {
              // The first failure is kept, unless it came from a cancellation and a real one
              // follows.
              if (!both->failure ||
                  (CausedByCancellation(both->failure) && !CausedByCancellation(e)))
                both->failure = e;
              both->signals[1 - i].emit(asio::cancellation_type::terminal);
            }
            if (--both->running == 0) both->Wake();
          };
          asio::co_spawn(executor, std::move(tasks[i]),
                         asio::bind_cancellation_slot(shared->signals[i].slot(), std::move(ended)));
        }
        both.reset();  // the tasks own it now
      },
      asio::use_awaitable);
}

}  // namespace bridge::util
