// The handshake of a TLS connection runs once, on the connection's strand; operations that
// arrive meanwhile wait for its result, each bounded by its own deadline and cancellation.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/sync/deadline.hpp"
#include "util/sync/event.hpp"

namespace bridge::util {

class HandshakeOnce {
 public:
  // The handshake's result, or why this caller stopped waiting for it (timeout, cancelled);
  // nothing when the caller is to run the handshake now, which then counts as running.
  boost::asio::awaitable<std::optional<boost::system::error_code>> WaitOrStart(SteadyTime deadline);
  // Records the result of the run and wakes the callers waiting for it.
  void Finish(boost::system::error_code ec);

  bool Running() const { return running_; }
  bool Done() const { return done_; }
  const boost::system::error_code& Error() const { return error_; }
  bool Succeeded() const { return done_ && !error_; }

 private:
  bool running_ = false;
  bool done_ = false;
  boost::system::error_code error_;
  Event finished_;
};

}  // namespace bridge::util
