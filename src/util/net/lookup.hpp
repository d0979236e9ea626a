// Name lookups that never wait behind one another. An address literal is taken as it is; a name
// is looked up by an asynchronous resolver (c-ares) whose sockets and time-outs the executor's
// io_context drives, so no number of names that hang holds up another, and lookups of one name
// at the same time share one query. As getaddrinfo does, it reads /etc/hosts on every lookup,
// follows resolv.conf (servers, search list, ndots, timeout, attempts) and nsswitch.conf, asks
// only for the address families the machine has addresses of, and orders the answer by RFC 6724;
// resolv.conf is read again when it has changed, looked at no more often than `reload_interval`.
// Each lookup is bounded by a time limit and honours per-operation cancellation: an abandoned
// lookup frees its caller at once and its late answer is dropped, while the query goes on for
// the others that wait for it (once nobody waits for any, the queries end).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace bridge::util {

struct LookupSettings {
  // The resolver itself gives up after resolv.conf's timeout and attempts (5 s and 2 by
  // default); this bounds the caller's wait whatever the system's configuration.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // How long what was read of the system's configuration (resolv.conf, nsswitch.conf, the
  // machine's address families) is taken as it is before a lookup looks again, as Go's
  // resolver does.
  std::chrono::nanoseconds reload_interval = std::chrono::seconds(5);
};

struct LookupResult {
  // host_not_found (no such name, or no address), host_not_found_try_again (no server
  // answered), service_not_found (the port), timed_out, operation_aborted, ...
  boost::system::error_code ec;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// The address when `host` is an IPv4 literal or an IPv6 literal (with an optional zone).
std::optional<boost::asio::ip::address> ParseAddressLiteral(std::string_view host);

// The endpoints of `host` at `port` (a number, or a service name of /etc/services), IPv4 and
// IPv6 in the order to try them.
boost::asio::awaitable<LookupResult> LookupHost(boost::asio::any_io_executor executor,
                                                std::string host, std::string port,
                                                LookupSettings settings = {});

}  // namespace bridge::util
