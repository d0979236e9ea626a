// The copy loop of tunnels and relays.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/net/conn.hpp"

namespace bridge::util {

// Copies `from` to `to` until `from` ends, then half-closes `to` so that the end passes on
// while the other direction goes on. The error of a failed read or write otherwise.
boost::asio::awaitable<Error> Pipe(ConnPtr from, ConnPtr to);

}  // namespace bridge::util
