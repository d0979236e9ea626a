#include "util/sync/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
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
      [this](auto handler) { Enqueue(Waiter(std::move(handler))); }, token);
  co_return ec;
}

void AsyncMutex::Enqueue(Waiter waiter) {
  auto it = waiters_.insert(waiters_.end(), std::move(waiter));
  // Only a waiter still in the list can be cancelled; handing over removes the hook.
  it->OnCancel(
      [this, it](asio::cancellation_type) { Complete(it, asio::error::operation_aborted); });
}

void AsyncMutex::Complete(std::list<Waiter>::iterator it, error_code ec) {
  Waiter w(std::move(*it));
  waiters_.erase(it);
  w.Post(ec);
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
