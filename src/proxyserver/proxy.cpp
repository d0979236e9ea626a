#include "proxyserver/proxy.hpp"

#include <unistd.h>

#include <limits>
#include <random>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "proxyserver/proxy_connection.hpp"
#include "util/text/output.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
using util::Error;

log::Logger logger() {
  return log::Process().With("component", "proxy");
}

ProxyServer::ProxyServer(Context ctx, ProxySettings settings)
    : ctx_(std::move(ctx)), settings_(std::move(settings)) {}

ProxyServer::~ProxyServer() = default;

std::shared_ptr<ProxyServer> ProxyServer::WithoutListeners(asio::io_context& io, Context ctx,
                                                           ProxySettings settings) {
  std::shared_ptr<ProxyServer> server(new ProxyServer(std::move(ctx), std::move(settings)));
  std::weak_ptr<ProxyServer> weak = server;
  server->transport_ = std::make_unique<Transport>(
      io,
      [weak](asio::any_io_executor ex, std::string network,
             std::string address) -> asio::awaitable<util::DialResult> {
        auto self = weak.lock();
        if (!self) co_return util::DialResult{nullptr, Error(asio::error::operation_aborted)};
        co_return co_await self->Dial(ex, std::move(network), std::move(address));
      },
      nullptr, server->settings_.transport);
  return server;
}

ProxyServer::Setup ProxyServer::SetupHttpProxy(asio::io_context& io, Context ctx,
                                               ProxySettings settings) {
  auto free = util::GetFirstFreePort();
  if (!free) return {nullptr, free.error()};
  std::shared_ptr<ProxyServer> server = WithoutListeners(io, std::move(ctx), std::move(settings));
  server->port_ = *free;
  std::weak_ptr<ProxyServer> weak = server;
  auto serve = [weak](util::ConnPtr client) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await ServeClient(self, std::move(client));
  };

  // The unix-domain socket: a fresh random name; a stale file there is replaced.
  std::string path = server->settings_.socket_path;
  if (path.empty()) {
    std::random_device random;
    std::uniform_int_distribution<std::int32_t> number(0, std::numeric_limits<std::int32_t>::max());
    path = fmt::format("/tmp/bridge.{}.sock", number(random));
  }
  if (auto unix_listener = util::Listener::ListenUnix(io, path, serve, "proxy connection")) {
    logger().Info("Also listening on socket at {}", path);
    server->socket_path_ = path;
    server->unix_ = *unix_listener;
  }
  // TCP on loopback only; a failure to bind goes unreported.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(*free));
  if (auto tcp_listener = util::Listener::ListenTcp(io, endpoint, serve, "proxy connection"))
    server->tcp_ = *tcp_listener;
  // Relays in this process reach the proxy through a pipe of 32 KiB each way: one read of the
  // proxy's tunnel, and little memory for a tunnel whose application stops reading.
  server->pipe_ = util::PipeListener::Make(serve, "proxy connection",
                                           fmt::format("127.0.0.1:{}", *free), 32 * 1024);
  logger().Info("Proxy listening on {}", *free);
  return {server, {}};
}

util::ConnPtr ProxyServer::ConnectInProcess(asio::any_io_executor executor) {
  return pipe_ ? pipe_->Connect(std::move(executor)) : nullptr;
}

void ProxyServer::Release(const util::ConnPtr& conn) {
  if (tcp_) tcp_->Release(conn);
  if (unix_) unix_->Release(conn);
  if (pipe_) pipe_->Release(conn);
}

Error ProxyServer::Close() {
  if (tcp_) tcp_->Close();
  if (unix_) unix_->Close();
  if (pipe_) pipe_->Close();
  if (transport_) transport_->Shutdown();
  return {};
}

void ProxyServer::Warn(std::uint32_t seq, std::string_view message) const {
  std::string line = fmt::format("{} [{:03}] WARN: {}\n", util::LocalDateTime(), seq, message);
  if (settings_.warnings) {
    settings_.warnings(line);
  } else {
    (void)util::WriteAll(STDERR_FILENO, line);
  }
}

asio::awaitable<util::DialResult> ProxyServer::DialConnect(asio::any_io_executor executor,
                                                           std::string network,
                                                           std::string destination) const {
  const log::Logger& log = log::Ctx(ctx_);
  if (shouldProxy(destination)) {
    log.Debug("Using application proxy for CONNECT host {}", destination);
    std::string proxy_url = "http://" + routing_.applicationHttpProxy();
    util::DialResult r = co_await util::DialWithProxy(executor, destination, proxy_url);
    if (r.error) {
      log.Error("Couldn't use local proxy {} to connect to {}: {}", proxy_url, destination,
                r.error.message());
    }
    co_return r;
  }
  log.Debug("Bypassing application proxy for CONNECT host {}", destination);
  co_return co_await Dial(executor, std::move(network), std::move(destination));
}

asio::awaitable<util::DialResult> ProxyServer::Dial(asio::any_io_executor executor,
                                                    std::string network,
                                                    std::string address) const {
  std::string target = routing_.DialTarget(address, log::Ctx(ctx_));
  if (settings_.dial) co_return co_await settings_.dial(executor, network, target);
  util::DirectDialer direct;
  co_return co_await direct.Dial(executor, network, target);
}

}  // namespace bridge::proxyserver
