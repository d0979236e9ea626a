#include "util/sync/wait_group.hpp"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

void WaitGroup::Add(int delta) {
  std::list<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    count_ += delta;
    if (count_ == 0) woken.swap(waiters_);
  }
  for (auto& w : woken)
    Complete(std::move(w));
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// The slot belongs to the waiter's strand, so it is cleared there, not on the thread that
// brought the count to zero.
void WaitGroup::Complete(WaiterPtr waiter) {
  auto executor = waiter->executor;
  asio::post(executor, [waiter = std::move(waiter)]() mutable {
    if (waiter->slot.is_connected()) waiter->slot.clear();
    asio::any_completion_handler<void()> h(std::move(waiter->handler));
    std::move(h)();
  });
}

asio::awaitable<void> WaitGroup::Wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        // Built in place: Asio 1.81's move assignment of any_completion_handler recurses.
        auto waiter = std::make_shared<Waiter>(Waiter{
            asio::any_completion_handler<void()>(std::move(handler)), std::move(executor), slot});
        {
          std::lock_guard lock(mu_);
          if (count_ != 0) {
            waiters_.push_back(waiter);
            // Cancellation runs on the waiter's strand; whoever takes it from the list completes
            // it.
            if (slot.is_connected()) {
              slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                {
                  std::lock_guard lock(mu_);
                  auto it = std::find(waiters_.begin(), waiters_.end(), w);
                  if (it == waiters_.end()) return;
                  waiters_.erase(it);
                }
                Complete(std::move(w));
              });
            }
            return;
          }
        }
        Complete(std::move(waiter));
      },
      asio::use_awaitable);
}

}  // namespace bridge::util
