#include "proxyserver/proxy.hpp"

#include <limits>
#include <random>

#include <fmt/format.h>

#include "log/line_queue.hpp"
#include "log/logger.hpp"
#include "proxyserver/proxy_connection.hpp"
#include "proxyserver/proxy_core.hpp"
#include "util/text/output.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
using util::Error;

log::Logger logger() {
  return log::Process().With("component", "proxy");
}

ProxyServer::ProxyServer(std::shared_ptr<ProxyCore> core) : core_(std::move(core)) {}

ProxyServer::~ProxyServer() = default;

std::shared_ptr<ProxyServer> ProxyServer::WithoutListeners(asio::io_context& io, Context ctx,
                                                           ProxySettings settings) {
  return std::shared_ptr<ProxyServer>(
      new ProxyServer(ProxyCore::Make(io, std::move(ctx), std::move(settings))));
}

ProxyServer::Setup ProxyServer::SetupHttpProxy(asio::io_context& io, Context ctx,
                                               ProxySettings settings) {
  auto free = util::GetFirstFreePort();
  if (!free) return {nullptr, free.error()};
  std::shared_ptr<ProxyCore> core = ProxyCore::Make(io, std::move(ctx), std::move(settings));
  core->Listen(io, *free);
  return {std::shared_ptr<ProxyServer>(new ProxyServer(std::move(core))), {}};
}

const std::string& ProxyServer::Socket() const {
  return core_->socket_path();
}

int ProxyServer::Port() const {
  return core_->port();
}

const Context& ProxyServer::Ctx() const {
  return core_->ctx();
}

void ProxyServer::SetApplicationHttpProxy(std::string proxy) {
  core_->routing().SetApplicationHttpProxy(std::move(proxy));
}

Error ProxyServer::SetBypass(const std::vector<std::string>& expressions) {
  return core_->routing().SetBypass(expressions);
}

void ProxyServer::SetHostOverrides(std::map<std::string, std::string> overrides) {
  core_->routing().SetHostOverrides(std::move(overrides));
}

bool ProxyServer::shouldProxy(const std::string& address) const {
  return core_->shouldProxy(address);
}

util::ConnPtr ProxyServer::ConnectInProcess(asio::any_io_executor executor) {
  return core_->ConnectInProcess(std::move(executor));
}

asio::awaitable<void> ProxyServer::ServeClient(util::ConnPtr client) {
  return ServeConnection(core_, std::move(client));
}

Error ProxyServer::Close() {
  return core_->Close();
}

ProxyCore::ProxyCore(Context ctx, ProxySettings settings)
    : ctx_(std::move(ctx)), settings_(std::move(settings)) {}

std::shared_ptr<ProxyCore> ProxyCore::Make(asio::io_context& io, Context ctx,
                                           ProxySettings settings) {
  std::shared_ptr<ProxyCore> core(new ProxyCore(std::move(ctx), std::move(settings)));
  std::weak_ptr<ProxyCore> weak = core;
  core->transport_ = std::make_unique<Transport>(
      io,
      [weak](asio::any_io_executor ex, std::string network,
             std::string address) -> asio::awaitable<util::DialResult> {
        auto self = weak.lock();
        if (!self) co_return util::DialResult{nullptr, Error(asio::error::operation_aborted)};
        co_return co_await self->Dial(ex, std::move(network), std::move(address));
      },
      nullptr, core->settings_.transport);
  return core;
}

void ProxyCore::Listen(asio::io_context& io, int port) {
  port_ = port;
  std::weak_ptr<ProxyCore> weak = shared_from_this();
  auto serve = [weak](util::ConnPtr client) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await ServeConnection(self, std::move(client));
  };

  // The unix-domain socket: a fresh random name; a stale file there is replaced.
  std::string path = settings_.socket_path;
  if (path.empty()) {
    std::random_device random;
    std::uniform_int_distribution<std::int32_t> number(0, std::numeric_limits<std::int32_t>::max());
    path = fmt::format("/tmp/bridge.{}.sock", number(random));
  }
  if (auto unix_listener = util::Listener::ListenUnix(io, path, serve, "proxy connection")) {
    logger().Info("Also listening on socket at {}", path);
    socket_path_ = path;
    unix_ = *unix_listener;
  }
  // TCP on loopback only; a failure to bind goes unreported.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(port));
  if (auto tcp_listener = util::Listener::ListenTcp(io, endpoint, serve, "proxy connection"))
    tcp_ = *tcp_listener;
  // Relays in this process reach the proxy through a pipe of 32 KiB each way: one read of the
  // proxy's tunnel, and little memory for a tunnel whose application stops reading.
  pipe_ = util::PipeListener::Make(serve, "proxy connection", fmt::format("127.0.0.1:{}", port),
                                   32 * 1024);
  logger().Info("Proxy listening on {}", port);
}

util::ConnPtr ProxyCore::ConnectInProcess(asio::any_io_executor executor) {
  return pipe_ ? pipe_->Connect(std::move(executor)) : nullptr;
}

void ProxyCore::Release(const util::ConnPtr& conn) {
  if (tcp_) tcp_->Release(conn);
  if (unix_) unix_->Release(conn);
  if (pipe_) pipe_->Release(conn);
}

Error ProxyCore::Close() {
  if (tcp_) tcp_->Close();
  if (unix_) unix_->Close();
  if (pipe_) pipe_->Close();
  if (transport_) transport_->Shutdown();
  return {};
}

void ProxyCore::Warn(std::uint32_t seq, std::string_view message) const {
  std::string line = fmt::format("{} [{:03}] WARN: {}\n", util::LocalDateTime(), seq, message);
  if (settings_.warnings) {
    settings_.warnings(line);
  } else {
    log::WriteStderr(line);
  }
}

asio::awaitable<util::DialResult> ProxyCore::DialConnect(asio::any_io_executor executor,
                                                         std::string network,
                                                         std::string destination) const {
  const log::Logger& log = log::Ctx(ctx_);
  if (shouldProxy(destination)) {
    log.Debug("Using application proxy for CONNECT host {}", destination);
    std::string proxy_url = "http://" + routing_.applicationHttpProxy();
    util::DialResult r = co_await settings_.dialers.Dial(executor, destination, proxy_url);
    if (r.error) {
      log.Error("Couldn't use local proxy {} to connect to {}: {}", proxy_url, destination,
                r.error.message());
    }
    co_return r;
  }
  log.Debug("Bypassing application proxy for CONNECT host {}", destination);
  co_return co_await Dial(executor, std::move(network), std::move(destination));
}

asio::awaitable<util::DialResult> ProxyCore::Dial(asio::any_io_executor executor,
                                                  std::string network, std::string address) const {
  std::string target = routing_.DialTarget(address, log::Ctx(ctx_));
  if (settings_.dial) co_return co_await settings_.dial(executor, network, target);
  util::DirectDialer direct;
  co_return co_await direct.Dial(executor, network, target);
}

}  // namespace bridge::proxyserver
