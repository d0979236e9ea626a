// Two coroutines run at once, both to their end, as `a && b` of Asio's awaitable operators.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace bridge::util {

// Returns once `a` and `b` have both ended. When one ends with an exception, the other is
// cancelled and waited for, and the exception rethrown is that first failure: the exception
// that the cancellation then causes in the other (an aborted wait) would hide it, since `a && b`
// keeps only the first operand's. A cancellation of the caller goes to both.
boost::asio::awaitable<void> RunBoth(boost::asio::awaitable<void> a,
                                     boost::asio::awaitable<void> b);

}  // namespace bridge::util
