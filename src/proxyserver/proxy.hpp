// The local forward proxy that every relayed stream reaches: CONNECT tunnels and absolute-form
// forwarding, on a loopback TCP port and a unix-domain socket, with the routing rules of the
// application proxy, bypass expressions and host overrides.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "log/context.hpp"
#include "proxyserver/transport.hpp"
#include "util/net/dialer.hpp"

namespace bridge::proxyserver {

struct ProxySettings {
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(3600);
  std::size_t max_header_bytes = 1 << 20;
  // Receives the handler's warning lines; by default standard error.
  std::function<void(std::string_view line)> warnings;
  // Where the unix socket goes; "/tmp/bridge.%d.sock" with a random number by default.
  std::string socket_path;
  TransportSettings transport;
};

// A free TCP port, from a listener the system gives one.
struct FreePort {
  int port = 0;
  util::Error error;
};
FreePort GetFirstFreePort();

// What a request head asks of the proxy.
struct RequestKind {
  enum { Tunnel, Forward, NonProxy } kind = NonProxy;
  std::string destination;  // "host:port" for a tunnel (":80" added when it has no port)
};
RequestKind ClassifyRequest(std::string_view method, std::string_view target);

// Compiles bypass expressions (RE2 syntax); the error names the first one that does not compile.
util::Error ValidateBypass(const std::vector<std::string>& expressions);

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
  ~ProxyServer();

  const std::string& Socket() const { return socket_path_; }
  int Port() const { return port_; }
  const Context& Ctx() const { return ctx_; }

  void SetApplicationHttpProxy(std::string proxy);
  // Compiles the expressions in order; the first that does not compile is named in the error
  // and nothing changes.
  util::Error SetBypass(const std::vector<std::string>& expressions);
  void SetHostOverrides(std::map<std::string, std::string> overrides);

  // Closes the listeners and every connection still served; tunnels end by themselves.
  util::Error Close();

  // Routing (the hooks of the handler and its transport).
  bool shouldProxy(const std::string& address) const;
  boost::asio::awaitable<util::DialResult> DialConnect(boost::asio::any_io_executor executor,
                                                       std::string network,
                                                       std::string destination) const;
  struct ProxyChoice {
    std::optional<util::ProxyUrl> proxy;
    util::Error error;
  };
  ProxyChoice SelectProxy(const std::string& scheme, const std::string& host,
                          const std::string& port) const;
  boost::asio::awaitable<util::DialResult> Dial(boost::asio::any_io_executor executor,
                                                std::string network, std::string address) const;

 private:
  ProxyServer(boost::asio::io_context& io, Context ctx, ProxySettings settings);
  boost::asio::awaitable<void> AcceptTcp(std::shared_ptr<ProxyServer> self);
  boost::asio::awaitable<void> AcceptUnix(std::shared_ptr<ProxyServer> self);
  boost::asio::awaitable<void> Serve(util::ConnPtr client);
  void Track(const util::ConnPtr& conn);
  void Untrack(const util::ConnPtr& conn);
  void Warn(std::uint32_t seq, std::string_view message) const;
  std::uint32_t NextRequest() { return (++requests_) & 0xffff; }

  friend class Exchange;

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the listeners'
  Context ctx_;
  ProxySettings settings_;
  std::string socket_path_;
  int port_ = 0;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> tcp_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> unix_;
  std::unique_ptr<Transport> transport_;
  std::atomic<std::uint32_t> requests_{0};
  std::mutex tracked_mu_;
  std::set<util::ConnPtr> tracked_;
  std::atomic<bool> closed_{false};

  // Routing settings: written by the owner before the first request, then only read.
  std::string applicationHttpProxy_;
  std::vector<std::unique_ptr<re2::RE2>> bypassRegexes_;
  std::map<std::string, std::string> hostOverrides_;
};

}  // namespace bridge::proxyserver
