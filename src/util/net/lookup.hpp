// Name lookups that never wait behind one another. An address literal is taken as it is; a name
// is looked up by getaddrinfo on a thread of a pool that belongs to the executor's io_context
// and grows with demand up to a bound (further lookups queue for a free thread). Each lookup is
// bounded by a time limit and honours per-operation cancellation: an abandoned lookup frees its
// caller at once, leaves the queue if it is still there, and its late answer is dropped.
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
  // getaddrinfo itself gives up after the resolver's time-outs (5 s per try by default); this
  // bounds the caller's wait whatever the system's configuration.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

struct LookupResult {
  boost::system::error_code ec;  // host_not_found, timed_out, operation_aborted, ...
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// The address when `host` is an IPv4 literal or an IPv6 literal (with an optional zone).
std::optional<boost::asio::ip::address> ParseAddressLiteral(std::string_view host);

// The endpoints of `host` at the numeric `port`, IPv4 and IPv6 in the order the system gives.
boost::asio::awaitable<LookupResult> LookupHost(boost::asio::any_io_executor executor,
                                                std::string host, std::string port,
                                                LookupSettings settings = {});

}  // namespace bridge::util
