// A count of work in progress and a wait until it is zero, usable from any thread (the
// connection attempts of every manager, which the start-up sequence waits for).
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "util/sync/pending_op.hpp"

namespace bridge::util {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta = 1);
  void Done() { Add(-1); }
  int Count() const;
  // Completes when the count is zero, at once if it is; ends early when cancelled.
  boost::asio::awaitable<void> Wait();

 private:
  using Waiter = PendingOp<void()>;
  using WaiterPtr = std::shared_ptr<Waiter>;

  mutable std::mutex mu_;
  int count_ = 0;
  std::list<WaiterPtr> waiters_;
};

}  // namespace bridge::util
