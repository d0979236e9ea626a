// A wake-up signal for coroutines on one strand: waiters sleep until Notify or their deadline.
// Like a condition variable it carries no state: waiters re-check their condition after waking.
// Waits without a deadline cost no timer.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/conn.hpp"

namespace bridge::util {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // True when woken by Notify (or cancelled), false when the deadline passed.
  boost::asio::awaitable<bool> Wait(SteadyTime deadline = kNoDeadline);
  // Wakes every current waiter.
  void Notify();

 private:
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    boost::asio::any_completion_handler<void()> handler;
  };
  static void Complete(Waiter waiter);

  std::vector<Waiter> waiters_;
  std::vector<boost::asio::steady_timer*> timers_;
  std::uint64_t next_id_ = 0;
};

}  // namespace bridge::util
