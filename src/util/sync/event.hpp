// A wake-up signal for coroutines on one strand: waiters sleep until Notify, their deadline or
// their own cancellation. Like a condition variable it carries no state: waiters
// re-check their condition after waking. Waits without a deadline cost no timer.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/sync/deadline.hpp"
#include "util/sync/pending_op.hpp"

namespace bridge::util {

class Event {
 public:
  enum class Woken { notified, timed_out, cancelled };

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Waiters still there are woken as cancelled.
  ~Event();

  // Honours the awaiting operation's cancellation (Woken::cancelled).
  boost::asio::awaitable<Woken> Wait(SteadyTime deadline = kNoDeadline);
  // Wakes every current waiter.
  void Notify();
  bool HasWaiters() const { return !waiters_.empty(); }

 private:
  struct Waiter;
  using WaiterPtr = std::shared_ptr<Waiter>;
  void Start(PendingOp<void(Woken)> op, SteadyTime deadline);
  void Complete(std::list<WaiterPtr>::iterator it, Woken how);

  std::list<WaiterPtr> waiters_;
};

}  // namespace bridge::util
