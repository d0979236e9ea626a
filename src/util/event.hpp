// A wake-up signal for coroutines on one strand: waiters sleep until Notify or their deadline.
// Like a condition variable, it carries no state: waiters re-check their condition after waking.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/conn.hpp"

namespace bridge::util {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // True when woken by Notify (or cancelled), false when the deadline passed.
  boost::asio::awaitable<bool> Wait(SteadyTime deadline = kNoDeadline);
  // Wakes every current waiter.
  void Notify();
  bool HasWaiters() const { return !waiters_.empty(); }

 private:
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace bridge::util
