// The state of the local proxy that its handle (ProxyServer) and the connections it serves
// share: settings, listeners, routing, the HTTP client transport and the tunnels' buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "log/logger.hpp"
#include "proxyserver/own_listeners.hpp"
#include "proxyserver/routing.hpp"
#include "proxyserver/settings.hpp"
#include "proxyserver/transport.hpp"
#include "util/net/buffer_pool.hpp"
#include "util/net/dialer.hpp"
#include "util/net/listener.hpp"
#include "util/sync/context.hpp"

namespace bridge::proxyserver {

// The logger of the proxy's start-up records: "component" is "proxy".
log::Logger logger();

class ProxyCore : public std::enable_shared_from_this<ProxyCore> {
 public:
  // With its transport, and no listener yet.
  static std::shared_ptr<ProxyCore> Make(boost::asio::io_context& io, Context ctx,
                                         ProxySettings settings);
  // Listens on a loopback port that the system picks, a unix-domain socket and the in-process
  // pipe; fails only when the TCP listener cannot be made.
  util::Error Listen(boost::asio::io_context& io);

  const ProxySettings& settings() const { return settings_; }
  const Context& ctx() const { return ctx_; }
  const std::string& socket_path() const { return socket_path_; }
  int port() const { return port_; }
  Routing& routing() { return routing_; }
  const Routing& routing() const { return routing_; }
  Transport& transport() { return *transport_; }
  util::BufferPool& tunnel_buffers() { return tunnel_buffers_; }

  bool shouldProxy(const std::string& address) const {
    return routing_.shouldProxy(address, log::Ctx(ctx_));
  }
  // The dial of a CONNECT tunnel: through the application proxy when the routing says so.
  boost::asio::awaitable<util::DialResult> DialConnect(boost::asio::any_io_executor executor,
                                                       std::string network,
                                                       std::string destination) const;
  // Refuses, before the application proxy gets it, a destination that such a proxy on this
  // machine would dial on one of the bridge's own listeners; none for any other.
  boost::asio::awaitable<util::Error> CheckThroughApplicationProxy(
      boost::asio::any_io_executor executor, std::string host, std::string port) const;
  Routing::ProxyChoice SelectProxy(const std::string& scheme, const std::string& host,
                                   const std::string& port) const {
    return routing_.SelectProxy(scheme, host, port, log::Ctx(ctx_));
  }

  util::ConnPtr ConnectInProcess(boost::asio::any_io_executor executor);
  // A client connection taken over by a tunnel leaves the listeners' care.
  void Release(const util::ConnPtr& conn);
  // Writes a handler's warning line for request `seq`.
  void Warn(std::uint32_t seq, std::string_view message) const;
  // The number of the next request, as the warning lines show it.
  std::uint32_t NextRequest() { return (++requests_) & 0xffff; }
  util::Error Close();

 private:
  ProxyCore(Context ctx, ProxySettings settings);
  // A direct dial of `address`, after the host overrides.
  boost::asio::awaitable<util::DialResult> Dial(boost::asio::any_io_executor executor,
                                                std::string network, std::string address) const;
  // The decision on each address that a dial tries: a refusal when it is one of our listeners.
  util::Error CheckEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) const;

  Context ctx_;
  ProxySettings settings_;
  // Complete before the first connection is served, then only read.
  OwnListeners own_;
  std::string socket_path_;
  int port_ = 0;
  std::shared_ptr<util::Listener> tcp_;
  std::shared_ptr<util::Listener> unix_;
  std::shared_ptr<util::PipeListener> pipe_;
  std::unique_ptr<Transport> transport_;
  std::atomic<std::uint32_t> requests_{0};
  Routing routing_;
  util::BufferPool tunnel_buffers_{32 * 1024};
};

}  // namespace bridge::proxyserver
