#include "util/sync/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;
using boost::system::error_code;

bool AsyncMutex::TryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<error_code> AsyncMutex::Lock() {
  if (TryLock()) co_return error_code{};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        Enqueue(Waiter{std::move(handler), executor, slot});
      },
      token);
  co_return ec;
}

void AsyncMutex::Enqueue(Waiter waiter) {
  auto slot = waiter.slot;
  auto it = waiters_.insert(waiters_.end(), std::move(waiter));
  if (slot.is_connected()) {
    // Only a waiter still in the list can be cancelled; handing over clears the slot.
    slot.assign(
        [this, it](asio::cancellation_type) { Complete(it, asio::error::operation_aborted); });
  }
}

void AsyncMutex::Complete(std::list<Waiter>::iterator it, error_code ec) {
  Waiter w = std::move(*it);
  waiters_.erase(it);
  if (w.slot.is_connected()) w.slot.clear();
  asio::post(w.executor,
             [handler = std::move(w.handler), ec]() mutable { std::move(handler)(ec); });
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter; it stays locked.
  Complete(waiters_.begin(), {});
}

asio::awaitable<boost::system::result<AsyncMutex::Guard>> AsyncMutex::Scoped() {
  if (error_code ec = co_await Lock()) co_return ec;
  co_return Guard(*this);
}

}  // namespace bridge::util
