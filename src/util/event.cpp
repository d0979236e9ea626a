#include "util/event.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

asio::awaitable<bool> Event::Wait(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline == kNoDeadline ? SteadyTime::max() : deadline);
  waiters_.push_back(&timer);
  // Leaves the list however the wait ends, also when the coroutine is destroyed.
  struct Unlist {
    std::vector<asio::steady_timer*>& list;
    asio::steady_timer* timer;
    ~Unlist() {
      auto it = std::find(list.begin(), list.end(), timer);
      if (it != list.end()) list.erase(it);
    }
  } unlist{waiters_, &timer};
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted;
}

void Event::Notify() {
  std::vector<asio::steady_timer*> woken;
  woken.swap(waiters_);
  for (auto* timer : woken) timer->cancel();
}

}  // namespace bridge::util
