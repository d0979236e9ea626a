// A mutex for coroutines: waiting for it suspends the coroutine, never the thread.
// All users must run on one strand.
#pragma once

#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bridge::util {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> Lock();
  bool TryLock();
  // Hands the lock to the next waiter, in arrival order.
  void Unlock();

  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };
  // Locks and returns the guard that unlocks.
  boost::asio::awaitable<Guard> Scoped();

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace bridge::util
