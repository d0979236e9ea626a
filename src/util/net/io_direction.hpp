// The deadline and cancellation of one direction of a Conn that waits on its socket itself. For
// Conn implementations; used on the Conn's executor only.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/net/conn.hpp"
#include "util/sync/deadline.hpp"

namespace bridge::util {

// Its signal cancels the one pending socket operation of the direction; the deadline timer and
// the awaiting coroutine's cancellation both emit it. The timer is armed lazily and left running
// between operations, so that renewing a deadline before every write costs no timer operation;
// when it fires it re-checks the deadline.
class IoDirection {
 public:
  explicit IoDirection(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  IoDirection(const IoDirection&) = delete;
  IoDirection& operator=(const IoDirection&) = delete;

  SteadyTime deadline() const { return deadline_; }
  bool pending() const { return pending_; }
  // For the socket operation that Begin starts.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  void Cancel(boost::asio::cancellation_type type) { signal_.emit(type); }

  // `owner` (a shared object that holds this direction) is kept alive while the timer waits.
  template <typename Owner>
  void SetDeadline(SteadyTime deadline, Owner& owner) {
    deadline_ = deadline;
    if (pending_ && deadline != kNoDeadline) EnsureArmed(owner.weak_from_this());
  }
  template <typename Owner>
  void Begin(Owner& owner) {
    pending_ = true;
    timed_out_ = false;
    if (deadline_ != kNoDeadline) EnsureArmed(owner.weak_from_this());
  }
  // What the operation that Begin started reports: an abort that the deadline or a Close caused
  // says so.
  boost::system::error_code End(boost::system::error_code ec, bool closed) {
    pending_ = false;
    if (ec == boost::asio::error::operation_aborted) {
      if (timed_out_) return ConnErrc::timeout;
      if (closed) return ConnErrc::closed;
    }
    if (ec && closed && ec == boost::asio::error::bad_descriptor) return ConnErrc::closed;
    return ec;
  }
  void StopTimer() { timer_.cancel(); }

 private:
  // Makes sure the timer wakes up no later than the deadline.
  void EnsureArmed(std::weak_ptr<const void> owner) {
    if (armed_at_ != kNoDeadline && armed_at_ <= deadline_) return;
    armed_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [this, owner, generation = ++arm_generation_](boost::system::error_code ec) mutable {
          auto alive = owner.lock();
          if (!alive || generation != arm_generation_) return;
          armed_at_ = kNoDeadline;
          if (ec || !pending_ || deadline_ == kNoDeadline || timed_out_) return;
          if (Passed(deadline_)) {
            timed_out_ = true;
            signal_.emit(boost::asio::cancellation_type::terminal);
          } else {
            EnsureArmed(std::move(owner));
          }
        });
  }

  boost::asio::steady_timer timer_;
  SteadyTime deadline_ = kNoDeadline;
  SteadyTime armed_at_ = kNoDeadline;  // what the timer waits for; kNoDeadline when idle
  std::uint64_t arm_generation_ = 0;
  boost::asio::cancellation_signal signal_;
  bool pending_ = false;
  bool timed_out_ = false;
};

}  // namespace bridge::util
