// The local forward proxy that every relayed stream reaches: CONNECT tunnels and absolute-form
// forwarding, on a loopback TCP port and a unix-domain socket, with the routing rules of the
// application proxy, bypass expressions and host overrides.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "log/context.hpp"
#include "proxyserver/routing.hpp"
#include "proxyserver/transport.hpp"
#include "util/net/buffer_pool.hpp"
#include "util/net/dialer.hpp"
#include "util/net/listener.hpp"

namespace bridge::proxyserver {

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
};

// The logger of the proxy's start-up records: "component" is "proxy".
log::Logger logger();

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  struct Setup {
    std::shared_ptr<ProxyServer> server;
    util::Error error;
  };
  // Listens and serves on `io`; fails only when no free port can be found.
  static Setup SetupHttpProxy(boost::asio::io_context& io, Context ctx,
                              ProxySettings settings = {});
  // Serves only the connections handed to ServeClient; no listener (fuzzing, embedding).
  static std::shared_ptr<ProxyServer> WithoutListeners(boost::asio::io_context& io, Context ctx,
                                                       ProxySettings settings = {});
  ~ProxyServer();

  const std::string& Socket() const { return socket_path_; }
  int Port() const { return port_; }
  const Context& Ctx() const { return ctx_; }

  // Routing settings: written by the owner before the first request, then only read.
  void SetApplicationHttpProxy(std::string proxy) {
    routing_.SetApplicationHttpProxy(std::move(proxy));
  }
  util::Error SetBypass(const std::vector<std::string>& expressions) {
    return routing_.SetBypass(expressions);
  }
  void SetHostOverrides(std::map<std::string, std::string> overrides) {
    routing_.SetHostOverrides(std::move(overrides));
  }
  bool shouldProxy(const std::string& address) const {
    return routing_.shouldProxy(address, log::Ctx(ctx_));
  }

  // A connection to this proxy inside the process (on `executor`, which serves both ends), or
  // none when the proxy no longer serves.
  util::ConnPtr ConnectInProcess(boost::asio::any_io_executor executor);

  // Closes the listeners and every connection still served; tunnels end by themselves.
  util::Error Close();

 private:
  friend class ProxyConnection;
  ProxyServer(Context ctx, ProxySettings settings);

  // The routing hooks of the handler and its transport.
  boost::asio::awaitable<util::DialResult> DialConnect(boost::asio::any_io_executor executor,
                                                       std::string network,
                                                       std::string destination) const;
  Routing::ProxyChoice SelectProxy(const std::string& scheme, const std::string& host,
                                   const std::string& port) const {
    return routing_.SelectProxy(scheme, host, port, log::Ctx(ctx_));
  }
  boost::asio::awaitable<util::DialResult> Dial(boost::asio::any_io_executor executor,
                                                std::string network, std::string address) const;

  // A client connection taken over by a tunnel leaves the listeners' care.
  void Release(const util::ConnPtr& conn);
  void Warn(std::uint32_t seq, std::string_view message) const;
  std::uint32_t NextRequest() { return (++requests_) & 0xffff; }

  Context ctx_;
  ProxySettings settings_;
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
