#include "util/sync/run_both.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/sync/cancellation.hpp"

namespace bridge::util {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Keeps the failure: the first exception, unless it came from a cancellation and a real one
// follows.
asio::awaitable<void> Watched(asio::awaitable<void> task, std::exception_ptr& failure) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!failure || (CausedByCancellation(failure) && !CausedByCancellation(e))) failure = e;
    throw;
  }
}

}  // namespace

asio::awaitable<void> RunBoth(asio::awaitable<void> a, asio::awaitable<void> b) {
  std::exception_ptr failure;
  std::exception_ptr thrown;
  try {
    co_await (Watched(std::move(a), failure) && Watched(std::move(b), failure));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) std::rethrow_exception(failure ? failure : thrown);
}

}  // namespace bridge::util
