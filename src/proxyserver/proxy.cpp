#include "proxyserver/proxy.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/line_queue.hpp"
#include "log/logger.hpp"
#include "proxyserver/proxy_connection.hpp"
#include "proxyserver/proxy_core.hpp"
#include "util/net/host_info.hpp"
#include "util/net/hostport.hpp"
#include "util/net/lookup.hpp"
#include "util/net/socket_conn.hpp"
#include "util/text/output.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::address;
using util::Error;

namespace {

// This machine's interface addresses, asked for when a dial's port is one of ours: interfaces
// come and go while the program runs.
std::vector<address> ThisMachine() {
  std::vector<address> addresses;
  for (const util::IpAddress& bytes : util::InterfaceAddresses()) {
    if (bytes.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(bytes.begin(), bytes.end(), b.begin());
      addresses.emplace_back(asio::ip::address_v4(b));
    } else if (bytes.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(bytes.begin(), bytes.end(), b.begin());
      addresses.emplace_back(asio::ip::address_v6(b));
    }
  }
  return addresses;
}

// The addresses that `host` stands for: none when it cannot be looked up, and `ended` when
// `ctx` ends first. No host means this machine, as for a direct dial.
struct Addresses {
  std::vector<address> addresses;
  bool ended = false;
};
asio::awaitable<Addresses> AddressesOf(asio::any_io_executor executor, std::string host,
                                       Context ctx) {
  if (host.empty()) host = "localhost";
  auto raced = co_await (util::LookupHost(executor, std::move(host), "0") ||
                         ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  Addresses found;
  if (raced.index() == 1) {
    found.ended = true;
    co_return found;
  }
  for (const auto& endpoint : std::get<0>(raced).endpoints)
    found.addresses.push_back(endpoint.address());
  co_return found;
}

}  // namespace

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
  std::shared_ptr<ProxyCore> core = ProxyCore::Make(io, std::move(ctx), std::move(settings));
  if (Error error = core->Listen(io)) return {nullptr, std::move(error)};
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
    : ctx_(std::move(ctx)), settings_(std::move(settings)) {
  for (const OwnListener& listener : settings_.own_listeners)
    own_.Add(listener.name, listener.bound);
}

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

Error ProxyCore::Listen(asio::io_context& io) {
  std::weak_ptr<ProxyCore> weak = shared_from_this();
  auto serve = [weak](util::ConnPtr client) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await ServeConnection(self, std::move(client));
  };
  // TCP on loopback only. The system picks the port on the listener that keeps it, so that no
  // other process can take it between the choice and the bind.
  auto tcp_listener = util::Listener::ListenTcp(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), serve, "proxy connection");
  if (!tcp_listener) {
    return Error(tcp_listener.error(), "listen tcp :0: " + tcp_listener.error().message());
  }
  tcp_ = *tcp_listener;
  port_ = std::stoi(tcp_->Address());
  // Known before the other listeners serve and before the port is told to anyone, so that no
  // relayed request races its addition.
  own_.Add("local proxy", asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                                  static_cast<unsigned short>(port_)));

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
  // Relays in this process reach the proxy through a pipe of 32 KiB each way: one read of the
  // proxy's tunnel, and little memory for a tunnel whose application stops reading.
  pipe_ = util::PipeListener::Make(serve, "proxy connection", fmt::format("127.0.0.1:{}", port_),
                                   32 * 1024);
  logger().Info("Proxy listening on {}", port_);
  return {};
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
    util::HostPort hp = util::SplitHostPort(destination);
    if (!hp.error) {
      Error refused = co_await CheckThroughApplicationProxy(executor, hp.host, hp.port);
      if (refused) co_return util::DialResult{nullptr, refused};
    }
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
  util::DirectDialer direct([this](const asio::ip::tcp::endpoint& e) { return CheckEndpoint(e); });
  co_return co_await direct.Dial(executor, network, target);
}

Error ProxyCore::CheckEndpoint(const asio::ip::tcp::endpoint& endpoint) const {
  if (!own_.HasPort(endpoint.port())) return {};
  const OwnListener* hit = own_.Reached(endpoint, ThisMachine());
  return hit ? RefusalOf(*hit) : Error();
}

asio::awaitable<Error> ProxyCore::CheckThroughApplicationProxy(asio::any_io_executor executor,
                                                               std::string host,
                                                               std::string port) const {
  const int number = util::ParsePort(port);
  if (number < 0 || !own_.HasPort(static_cast<unsigned short>(number))) co_return Error();
  util::ParsedProxyUrl proxy = util::ParseProxyUrl("http://" + routing_.applicationHttpProxy());
  // A proxy that cannot be named fails the dial on its own.
  if (proxy.error) co_return Error();
  const std::vector<address> interfaces = ThisMachine();
  auto local = [&interfaces](const std::vector<address>& addresses) {
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const address& a) { return IsThisMachine(a, interfaces); });
  };
  // Forwarded requests reach the proxy after the host overrides and tunnels without them:
  // either way counts.
  Addresses proxy_addresses = co_await AddressesOf(executor, proxy.url.host, ctx_);
  if (proxy_addresses.ended) co_return Error(asio::error::operation_aborted);
  if (const std::string* over = routing_.OverrideOf(proxy.url.host)) {
    Addresses overridden = co_await AddressesOf(executor, *over, ctx_);
    if (overridden.ended) co_return Error(asio::error::operation_aborted);
    proxy_addresses.addresses.insert(proxy_addresses.addresses.end(), overridden.addresses.begin(),
                                     overridden.addresses.end());
  }
  // A proxy elsewhere cannot reach our loopback listeners, and reaches the others as any host
  // of the network does.
  if (!local(proxy_addresses.addresses)) co_return Error();
  // The proxy resolves a name itself, perhaps to another answer than ours: it is not looked up
  // here, only addresses are judged.
  const Error refusal =
      own_.RefusalThroughLocalProxy(host, static_cast<unsigned short>(number), interfaces);
  if (!refusal) co_return Error();
  co_return Error(refusal.code(),
                  fmt::format("dial tcp {} through the application proxy {}: {}",
                              util::JoinHostPort(host.empty() ? "localhost" : host, port),
                              proxy.url.host_and_port, refusal.message()));
}

}  // namespace bridge::proxyserver
