#include "util/sync/wait_group.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

// Waiters complete from whichever thread brings the count to zero; their cancellation hooks
// belong to their own strands and are removed there.

void WaitGroup::Add(int delta) {
  std::list<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    count_ += delta;
    if (count_ == 0) woken.swap(waiters_);
  }
  for (auto& w : woken)
    w->PostFromAnyThread();
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

asio::awaitable<void> WaitGroup::Wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto waiter = std::make_shared<Waiter>(std::move(handler));
        {
          std::lock_guard lock(mu_);
          if (count_ != 0) {
            waiters_.push_back(waiter);
            // Cancellation runs on the waiter's strand; whoever takes it from the list completes
            // it.
            waiter->OnCancel([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
              auto w = weak.lock();
              if (!w) return;
              {
                std::lock_guard lock(mu_);
                auto it = std::find(waiters_.begin(), waiters_.end(), w);
                if (it == waiters_.end()) return;
                waiters_.erase(it);
              }
              w->PostFromAnyThread();
            });
            return;
          }
        }
        waiter->PostFromAnyThread();
      },
      asio::use_awaitable);
}

}  // namespace bridge::util
