#include "util/sync/event.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

struct Event::Waiter {
  explicit Waiter(PendingOp<void(Woken)> o) : op(std::move(o)) {}
  PendingOp<void(Woken)> op;
  std::unique_ptr<asio::steady_timer> timer;
};

Event::~Event() {
  while (!waiters_.empty())
    Complete(waiters_.begin(), Woken::cancelled);
}

asio::awaitable<Event::Woken> Event::Wait(SteadyTime deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Woken)>(
      [this, deadline](auto handler) {
        Start(PendingOp<void(Woken)>(std::move(handler)), deadline);
      },
      asio::use_awaitable);
}

void Event::Start(PendingOp<void(Woken)> op, SteadyTime deadline) {
  auto waiter = std::make_shared<Waiter>(std::move(op));
  auto it = waiters_.insert(waiters_.end(), waiter);
  std::weak_ptr<Waiter> weak = waiter;
  // The list entry is erased before the waiter completes, so a hook that finds its waiter
  // alive knows its entry is still valid.
  waiter->op.OnCancel([this, it, weak](asio::cancellation_type) {
    if (auto alive = weak.lock()) Complete(it, Woken::cancelled);
  });
  if (deadline != kNoDeadline) {
    waiter->timer = std::make_unique<asio::steady_timer>(waiter->op.Executor(), deadline);
    waiter->timer->async_wait([this, it, weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto alive = weak.lock()) Complete(it, Woken::timed_out);
    });
  }
}

void Event::Complete(std::list<WaiterPtr>::iterator it, Woken how) {
  WaiterPtr waiter = std::move(*it);
  waiters_.erase(it);
  if (waiter->timer) waiter->timer->cancel();
  // Posted: the notifier may hold state that the woken coroutine changes.
  waiter->op.Post(how);
}

void Event::Notify() {
  while (!waiters_.empty())
    Complete(waiters_.begin(), Woken::notified);
}

}  // namespace bridge::util
