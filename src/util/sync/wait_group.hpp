// A count of work in progress and a wait until it is zero, usable from any thread (the
// connection attempts of every manager, which the start-up sequence waits for).
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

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
  struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;
  static void Complete(WaiterPtr waiter);

  mutable std::mutex mu_;
  int count_ = 0;
  std::list<WaiterPtr> waiters_;
};

}  // namespace bridge::util
