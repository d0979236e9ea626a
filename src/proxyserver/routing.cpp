// Routing: whether a connection goes through the application proxy, and which address is dialled
// once the host overrides are applied.
#include <fmt/format.h>

#include "proxyserver/proxy.hpp"
#include "util/net/hostport.hpp"
#include "util/text/text.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
using util::Error;

void ProxyServer::SetApplicationHttpProxy(std::string proxy) {
  applicationHttpProxy_ = std::move(proxy);
}

Error ValidateBypass(const std::vector<std::string>& expressions) {
  for (const std::string& text : expressions) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(text, options);
    if (!re.ok()) {
      return Error::Text(
          fmt::format("invalid bypass expression {}: {}", util::Quote(text), re.error()));
    }
  }
  return {};
}

Error ProxyServer::SetBypass(const std::vector<std::string>& expressions) {
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  for (const std::string& text : expressions) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(text, options);
    if (!re->ok()) {
      return Error::Text(
          fmt::format("invalid bypass expression {}: {}", util::Quote(text), re->error()));
    }
    compiled.push_back(std::move(re));
  }
  bypassRegexes_ = std::move(compiled);
  return {};
}

void ProxyServer::SetHostOverrides(std::map<std::string, std::string> overrides) {
  hostOverrides_ = std::move(overrides);
}

bool ProxyServer::shouldProxy(const std::string& address) const {
  if (applicationHttpProxy_.empty()) return false;
  const log::Logger& log = log::Ctx(ctx_);
  std::string host = address.substr(0, address.find(':'));
  log.Debug("Checking if addr {} host {} is in host overrides {}", address, host,
            util::FormatMap(hostOverrides_));
  auto override_it = hostOverrides_.find(host);
  const bool overridden = override_it != hostOverrides_.end();
  for (const auto& re : bypassRegexes_) {
    log.Debug("Trying to match addr {} against regex {}", address, re->pattern());
    if (RE2::PartialMatch(address, *re)) {
      if (overridden) {
        log.Warn(
            "Host {} matches bypass regex {} and is also in the override list (IP {}); this "
            "request will bypass the proxy server, and will use the host-override setting",
            address, re->pattern(), override_it->second);
      }
      return false;
    }
  }
  return !overridden;
}

asio::awaitable<util::DialResult> ProxyServer::DialConnect(asio::any_io_executor executor,
                                                           std::string network,
                                                           std::string destination) const {
  const log::Logger& log = log::Ctx(ctx_);
  if (shouldProxy(destination)) {
    log.Debug("Using application proxy for CONNECT host {}", destination);
    std::string proxy_url = "http://" + applicationHttpProxy_;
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

ProxyServer::ProxyChoice ProxyServer::SelectProxy(const std::string& scheme,
                                                  const std::string& host,
                                                  const std::string& port) const {
  if (applicationHttpProxy_.empty()) return {};
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) {
    target += ":" + port;
  } else if (scheme == "http") {
    target += ":80";
  } else if (scheme == "https") {
    target += ":443";
  }
  if (shouldProxy(target)) {
    log::Ctx(ctx_).Debug("Using application proxy for host {}", target);
    util::ParsedProxyUrl parsed = util::ParseProxyUrl("http://" + applicationHttpProxy_);
    if (parsed.error) return {std::nullopt, parsed.error};
    return {parsed.url, {}};
  }
  log::Ctx(ctx_).Debug("Bypassing proxy for {}", target);
  return {};
}

asio::awaitable<util::DialResult> ProxyServer::Dial(asio::any_io_executor executor,
                                                    std::string network,
                                                    std::string address) const {
  util::DirectDialer direct;
  if (hostOverrides_.empty()) co_return co_await direct.Dial(executor, network, address);
  std::size_t colon = address.find(':');
  std::string host = address.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  auto it = hostOverrides_.find(host);
  std::string target = it != hostOverrides_.end() ? it->second + ":" + port : address;
  log::Ctx(ctx_).Debug("Dialing addr {} as {}", address, target);
  co_return co_await direct.Dial(executor, network, target);
}

}  // namespace bridge::proxyserver
