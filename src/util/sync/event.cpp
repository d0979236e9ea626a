#include "util/sync/event.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

struct Event::Waiter {
  asio::any_completion_handler<void(Woken)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::unique_ptr<asio::steady_timer> timer;
};

Event::~Event() {
  while (!waiters_.empty())
    Complete(waiters_.begin(), Woken::cancelled);
}

asio::awaitable<Event::Woken> Event::Wait(SteadyTime deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Woken)>(
      [this, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        Start(asio::any_completion_handler<void(Woken)>(std::move(handler)), std::move(executor),
              slot, deadline);
      },
      asio::use_awaitable);
}

void Event::Start(asio::any_completion_handler<void(Woken)> handler, asio::any_io_executor executor,
                  asio::cancellation_slot slot, SteadyTime deadline) {
  // Built in place: Asio 1.81's move assignment of any_completion_handler recurses forever.
  auto waiter =
      std::make_shared<Waiter>(Waiter{std::move(handler), std::move(executor), slot, nullptr});
  auto it = waiters_.insert(waiters_.end(), waiter);
  std::weak_ptr<Waiter> weak = waiter;
  // The list entry is erased before the waiter completes, so a hook that finds its waiter
  // alive knows its entry is still valid.
  if (waiter->slot.is_connected()) {
    waiter->slot.assign([this, it, weak](asio::cancellation_type) {
      if (auto alive = weak.lock()) Complete(it, Woken::cancelled);
    });
  }
  if (deadline != kNoDeadline) {
    waiter->timer = std::make_unique<asio::steady_timer>(waiter->executor, deadline);
    waiter->timer->async_wait([this, it, weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto alive = weak.lock()) Complete(it, Woken::timed_out);
    });
  }
}

void Event::Complete(std::list<WaiterPtr>::iterator it, Woken how) {
  WaiterPtr waiter = std::move(*it);
  waiters_.erase(it);
  if (waiter->slot.is_connected()) waiter->slot.clear();
  if (waiter->timer) waiter->timer->cancel();
  // Never inline: the notifier may hold state that the woken coroutine changes.
  asio::post(waiter->executor,
             [handler = std::move(waiter->handler), how]() mutable { std::move(handler)(how); });
}

void Event::Notify() {
  while (!waiters_.empty())
    Complete(waiters_.begin(), Woken::notified);
}

}  // namespace bridge::util
