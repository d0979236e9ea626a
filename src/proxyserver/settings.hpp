// The settings of the local proxy and of its HTTP client transport, with the program's values as
// defaults; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxyserver/own_listeners.hpp"
#include "util/net/dialer.hpp"

namespace bridge::proxyserver {

struct TransportSettings {
  std::size_t max_conns_per_host = 200;
  std::size_t max_idle_per_host = 16;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // While connections are idle, they are checked this often for a close by their server.
  std::chrono::nanoseconds idle_check_interval = std::chrono::seconds(1);
  std::size_t read_buffer = 8192;
  // The most a connection's read buffer may hold: a response head's limit and a read's worth.
  std::size_t max_buffered = (10 << 20) + 65536;
  // Bounds the TLS handshake with an https origin, as Go's transport does.
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(10);
};

using DialHook = std::function<boost::asio::awaitable<util::DialResult>(
    boost::asio::any_io_executor, std::string network, std::string address)>;

struct ProxySettings {
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(3600);
  // The most a request head may hold, as Go's server takes; 431 beyond it.
  std::size_t max_header_bytes = 1 << 20;
  // The most a response head may hold, as Go's transport takes; 500 beyond it. The transport's
  // buffer limit must leave room for it.
  std::size_t max_response_header_bytes = 10 << 20;
  // Receives the handler's warning lines; by default standard error.
  std::function<void(std::string_view line)> warnings;
  // Where the unix socket goes; "/tmp/bridge.%d.sock" with a random number by default.
  std::string socket_path;
  TransportSettings transport;
  // Replaces the direct dial of destinations (tests and fuzzing); routing still applies.
  DialHook dial;
  // Reaches the application's HTTP proxy (an http:// proxy URL) for CONNECT requests.
  util::ProxyDialers dialers;
  // The process's other listeners (the diagnostics server), which no request may reach; the
  // proxy adds its own TCP listener.
  std::vector<OwnListener> own_listeners;
};

}  // namespace bridge::proxyserver
