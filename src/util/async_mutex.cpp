/*
 * Passes a mutex between coroutines without blocking a thread: Lock takes it at once or suspends
 * in a queue, and Unlock hands it to the longest waiter.
 */
#include "util/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

bool AsyncMutex::TryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

boost::asio::awaitable<void> AsyncMutex::Lock() {
  if (TryLock()) co_return;
  // Resuming here means owning the lock: Unlock left `locked_` set, so nothing is retried.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        // Fetched before the handler is moved below; Unlock posts to it, so the waiter does not
        // run inside Unlock.
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{std::move(executor), std::move(handler)});
      },
      boost::asio::use_awaitable);
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter; it stays locked.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  boost::asio::post(next.executor, std::move(next.handler));
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Scoped() {
  co_await Lock();
  co_return Guard(*this);
}

}  // namespace bridge::util
