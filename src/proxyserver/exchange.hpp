// One client connection of the local proxy: its requests one after the other, each tunnelled
// (CONNECT), forwarded (absolute form, gzip decoded, WebSocket upgrades relayed) or refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/net/conn.hpp"

namespace bridge::proxyserver {

class ProxyServer;

// What a request head asks of the proxy.
struct RequestKind {
  enum { Tunnel, Forward, NonProxy } kind = NonProxy;
  std::string destination;  // "host:port" for a tunnel (":80" added when it has no port)
};
RequestKind ClassifyRequest(std::string_view method, std::string_view target);

// Serves `client` until it closes, is taken over by a tunnel, or fails.
boost::asio::awaitable<void> ServeClient(std::shared_ptr<ProxyServer> server, util::ConnPtr client);

}  // namespace bridge::proxyserver
