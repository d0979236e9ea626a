// The two ways a client connection of the local proxy stops being HTTP: a CONNECT tunnel to its
// destination, and an upgraded (101) exchange relayed both ways with its upstream connection.
// Both run until either side ends; the client connection is closed after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxyserver/transport.hpp"
#include "util/net/buffer_pool.hpp"
#include "util/net/conn.hpp"
#include "util/net/dialer.hpp"

namespace bridge::proxyserver {

// Writes all of `data`, which the operation keeps until it ends, to `conn`.
boost::asio::awaitable<util::IoResult> WriteString(util::Conn& conn, std::string data);

// What a relay needs of the proxy: its warning line for this request, and the copy buffers.
struct RelaySetup {
  std::function<void(std::string_view message)> warn;
  util::BufferPool& buffers;
};

// Answers the CONNECT request of HTTP `version` with the outcome of the dial to `destination`
// and, when it succeeded, copies both ways; `pending` holds what the client sent after its
// request and goes first.
boost::asio::awaitable<void> RunTunnel(RelaySetup setup, util::ConnPtr client,
                                       boost::beast::flat_buffer& pending, unsigned version,
                                       std::string destination, util::DialResult upstream);

// Relays an upgraded exchange whose 101 response the client has: what each side had already
// sent goes first. The lease goes back to `transport`, not reusable, when both ends are closed.
boost::asio::awaitable<void> RelayUpgrade(RelaySetup setup, util::ConnPtr client,
                                          boost::beast::flat_buffer& pending, Transport& transport,
                                          std::unique_ptr<Transport::Lease> lease);

}  // namespace bridge::proxyserver
