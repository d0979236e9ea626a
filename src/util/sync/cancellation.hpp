// Helpers for operations that honour the cancellation of the coroutine that awaits them, so
// that `co_await (op || timer)` and a Context race reach them and lose nothing.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace bridge::util {

// Whether the coroutine whose state this is was cancelled: its next co_await would throw, so a
// multi-step operation checks before each step.
inline bool IsCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Whether an exception is the one that a cancelled coroutine's next wait throws (an aborted
// operation), not a failure of its own.
inline bool CausedByCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// For an operation about to hand over something it takes (buffered bytes, a queued stream)
// without having waited. A racing caller (a branch of `||`) receives the result through
// co_spawn, which posts it when the branch never suspended, and the race may be decided in
// between: the result would be dropped. One suspension first closes that window. False when
// the caller was cancelled, before anything is taken.
inline boost::asio::awaitable<bool> ReadyToHandOver() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (IsCancelled(state)) co_return false;
  if (!state.slot().is_connected()) co_return true;  // nobody can race this caller
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !IsCancelled(co_await boost::asio::this_coro::cancellation_state);
}

// Forwards the cancellation of an awaiting coroutine to an inner wait that has a slot of its
// own (a socket operation bound to a deadline signal, say): while it lives, a cancellation
// emitted on `slot` calls `on_cancel(type)`.
class CancelHook {
 public:
  template <typename F>
  CancelHook(boost::asio::cancellation_slot slot, F on_cancel) : slot_(slot) {
    if (slot_.is_connected()) {
      slot_.assign([this, f = std::move(on_cancel)](boost::asio::cancellation_type type) mutable {
        fired_ = true;
        f(type);
      });
    }
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() {
    if (slot_.is_connected()) slot_.clear();
  }

  // Whether a cancellation arrived.
  bool fired() const { return fired_; }

 private:
  boost::asio::cancellation_slot slot_;
  bool fired_ = false;
};

}  // namespace bridge::util
