// Forwards the cancellation of an awaiting coroutine to an inner wait that has a slot of its
// own (a socket operation bound to a deadline signal, say), so that `co_await (op || timer)`
// and a Context race reach it.
#pragma once

#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace bridge::util {

// Whether the coroutine whose state this is was cancelled: its next co_await would throw, so a
// multi-step operation checks before each step.
inline bool IsCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// While it lives, a cancellation emitted on `slot` calls `on_cancel(type)`.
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
