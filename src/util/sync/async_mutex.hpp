// A mutex for coroutines: waiting for it suspends the coroutine, never the thread. All users
// must run on one strand. A wait honours its cancellation: it ends with operation_aborted and
// without the lock.
#pragma once

#include <list>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "util/sync/pending_op.hpp"

namespace bridge::util {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool TryLock();
  // Hands the lock to the next waiter, in arrival order.
  void Unlock();

  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };
  // Locks and returns the guard that unlocks; operation_aborted when the wait was cancelled.
  // The guard is the only way to hold the lock across a wait: a result that a race drops
  // unlocks as it goes.
  boost::asio::awaitable<boost::system::result<Guard>> Scoped();

 private:
  boost::asio::awaitable<boost::system::error_code> Lock();
  using Waiter = PendingOp<void(boost::system::error_code)>;
  void Enqueue(Waiter waiter);
  void Complete(std::list<Waiter>::iterator it, boost::system::error_code ec);

  bool locked_ = false;
  std::list<Waiter> waiters_;
};

}  // namespace bridge::util
