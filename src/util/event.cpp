/*
 * Suspends coroutines until Notify, a cancellation or a deadline resumes them. A wait without a
 * deadline stores its completion handler in waiters_; one with a deadline sleeps on its own timer
 * and lists a pointer to it in timers_. Notify empties both lists, posting the stored handlers and
 * cancelling the timers. The lists have no lock, so calls must stay on one strand.
 */
#include "util/event.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

Event::~Event() {
  for (auto& w : waiters_) {
    if (w.slot.is_connected()) w.slot.clear();
  }
}

// Posting keeps the waiter from resuming inside Notify or inside the cancellation handler that
// called this. The slot is also cleared later, since clearing it at once could destroy that
// handler while it runs.
void Event::Complete(Waiter waiter) {
  asio::post(waiter.executor, [slot = waiter.slot, handler = std::move(waiter.handler)]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)();
  });
}

asio::awaitable<bool> Event::Wait(SteadyTime deadline) {
  if (deadline == kNoDeadline) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Braced initialisers run left to right, so the executor and slot are read before the
          // handler is moved away.
          Waiter w{next_id_++, asio::get_associated_executor(handler),
                   asio::get_associated_cancellation_slot(handler), std::move(handler)};
          if (w.slot.is_connected()) {
            w.slot.assign([this, id = w.id](asio::cancellation_type) {
              auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                     [id](const Waiter& x) { return x.id == id; });
              // Notify has already taken this waiter, and completing it again would call its
              // handler twice.
              if (it == waiters_.end()) return;
              Waiter cancelled = std::move(*it);
              waiters_.erase(it);
              Complete(std::move(cancelled));
            });
          }
          waiters_.push_back(std::move(w));
        },
        asio::use_awaitable);
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  timers_.push_back(&timer);
  // Leaves the list however the wait ends, also when the coroutine is destroyed.
  struct Unlist {
    std::vector<asio::steady_timer*>& list;
    asio::steady_timer* timer;
    ~Unlist() {
      auto it = std::find(list.begin(), list.end(), timer);
      if (it != list.end()) list.erase(it);
    }
  } unlist{timers_, &timer};
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Notify cancels the timer, which ends the wait with operation_aborted; normal expiry gives no
  // error and so false.
  co_return ec == asio::error::operation_aborted;
}

void Event::Notify() {
  std::vector<Waiter> woken;
  // A coroutine that waits again after waking joins the fresh list and needs another Notify.
  woken.swap(waiters_);
  for (auto& w : woken) Complete(std::move(w));
  std::vector<asio::steady_timer*> timers;
  timers.swap(timers_);
  for (auto* timer : timers) timer->cancel();
}

}  // namespace bridge::util
