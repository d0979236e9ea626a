// The local forward proxy that every relayed stream reaches: CONNECT tunnels and absolute-form
// forwarding, on a loopback TCP port and a unix-domain socket, with the routing rules of the
// application proxy, bypass expressions and host overrides. What its owner needs: start, serve
// one connection, route, close; the rest stays inside the package.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxyserver/settings.hpp"
#include "util/error/error.hpp"
#include "util/net/conn.hpp"
#include "util/sync/context.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bridge::proxyserver {

// Compiles bypass expressions (RE2 syntax); the error names the first one that does not compile.
util::Error ValidateBypass(const std::vector<std::string>& expressions);

class ProxyCore;

class ProxyServer {
 public:
  struct Setup {
    std::shared_ptr<ProxyServer> server;
    util::Error error;
  };
  // Listens and serves on `io`; fails only when no loopback TCP port can be had.
  static Setup SetupHttpProxy(boost::asio::io_context& io, Context ctx,
                              ProxySettings settings = {});
  // Serves only the connections handed to ServeClient; no listener (fuzzing, embedding).
  static std::shared_ptr<ProxyServer> WithoutListeners(boost::asio::io_context& io, Context ctx,
                                                       ProxySettings settings = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  const std::string& Socket() const;
  int Port() const;
  const Context& Ctx() const;

  // Routing settings: written by the owner before the first request, then only read.
  void SetApplicationHttpProxy(std::string proxy);
  util::Error SetBypass(const std::vector<std::string>& expressions);
  void SetHostOverrides(std::map<std::string, std::string> overrides);
  bool shouldProxy(const std::string& address) const;

  // A connection to this proxy inside the process (on `executor`, which serves both ends), or
  // none when the proxy no longer serves.
  util::ConnPtr ConnectInProcess(boost::asio::any_io_executor executor);

  // Serves `client` until it closes, is taken over by a tunnel, or fails; the proxy's state
  // lives as long as any connection that it serves.
  boost::asio::awaitable<void> ServeClient(util::ConnPtr client);

  // Closes the listeners and every connection still served; tunnels end by themselves.
  util::Error Close();

 private:
  explicit ProxyServer(std::shared_ptr<ProxyCore> core);

  std::shared_ptr<ProxyCore> core_;
};

}  // namespace bridge::proxyserver
