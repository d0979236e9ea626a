/*
 * Lets one caller run a handshake while others wait on an event for its result. The caller that
 * gets nothing back from WaitOrStart must call Finish, also on failure, or the rest wait until
 * their deadline or cancellation.
 */
#include "util/net/handshake_once.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/net/conn.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::util {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<std::optional<error_code>> HandshakeOnce::WaitOrStart(SteadyTime deadline) {
  for (;;) {
    if (done_) co_return error_;
    if (!running_) break;
    Event::Woken woken = co_await finished_.Wait(deadline);
    if (woken == Event::Woken::cancelled) co_return asio::error::operation_aborted;
    if (woken == Event::Woken::timed_out) co_return ConnErrc::timeout;
  }
  // A cancelled caller must not claim the run, since it would leave `running_` set for a handshake
  // it will not perform.
  if (IsCancelled(co_await asio::this_coro::cancellation_state))
    co_return asio::error::operation_aborted;
  running_ = true;
  co_return std::nullopt;
}

void HandshakeOnce::Finish(error_code ec) {
  // The result is stored before the wake-up, so that woken callers find `done_` set when they
  // loop.
  running_ = false;
  done_ = true;
  error_ = ec;
  finished_.Notify();
}

}  // namespace bridge::util
