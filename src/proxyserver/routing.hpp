// The routing settings of the local proxy and the decisions made from them: whether a
// connection goes through the application HTTP proxy, and which address is dialled once the
// host overrides apply. Written once before the first request, then only read; records go to
// the logger each decision is given.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "log/logger.hpp"
#include "util/error/error.hpp"
#include "util/net/dialer.hpp"

namespace bridge::proxyserver {

class Routing {
 public:
  void SetApplicationHttpProxy(std::string proxy) { applicationHttpProxy_ = std::move(proxy); }
  // Compiles the expressions in order; the first that does not compile is named in the error
  // and nothing changes.
  util::Error SetBypass(const std::vector<std::string>& expressions);
  void SetHostOverrides(std::map<std::string, std::string> overrides) {
    hostOverrides_ = std::move(overrides);
  }
  const std::string& applicationHttpProxy() const { return applicationHttpProxy_; }
  // The override address of `host`, or null.
  const std::string* OverrideOf(const std::string& host) const {
    auto it = hostOverrides_.find(host);
    return it == hostOverrides_.end() ? nullptr : &it->second;
  }

  // Whether a connection to "host:port" goes through the application proxy.
  bool shouldProxy(const std::string& address, const log::Logger& log) const;

  // The application proxy for a forwarded request to scheme://host[:port], or none.
  struct ProxyChoice {
    std::optional<util::ProxyUrl> proxy;
    util::Error error;
  };
  ProxyChoice SelectProxy(const std::string& scheme, const std::string& host,
                          const std::string& port, const log::Logger& log) const;

  // The address that a dial of `address` goes to: the override of its host with its port, or
  // the address itself.
  std::string DialTarget(const std::string& address, const log::Logger& log) const;

 private:
  std::string applicationHttpProxy_;
  std::vector<std::unique_ptr<re2::RE2>> bypassRegexes_;
  std::map<std::string, std::string> hostOverrides_;
};

}  // namespace bridge::proxyserver
