/*
 * Decides whether a destination goes through the application proxy or is dialled directly, and
 * what a direct dial connects to. SelectProxy turns a request's scheme, host and port into one
 * "host:port" text and leaves the verdict to shouldProxy, which weighs the bypass expressions and
 * the host overrides. DialTarget applies the overrides on its own, without consulting the bypass
 * expressions.
 */
#include "proxyserver/routing.hpp"

#include <fmt/format.h>

#include "proxyserver/proxy.hpp"
#include "util/text/text.hpp"

namespace bridge::proxyserver {

using util::Error;

namespace {

// Returns null and sets `error` on failure; on success `error` is left as it was. RE2's own
// logging is off because the caller gets the message.
std::unique_ptr<re2::RE2> Compile(const std::string& text, Error& error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(text, options);
  if (!re->ok()) {
    error = Error::Text(
        fmt::format("invalid bypass expression {}: {}", util::Quote(text), re->error()));
    return nullptr;
  }
  return re;
}

}  // namespace

Error ValidateBypass(const std::vector<std::string>& expressions) {
  Error error;
  for (const std::string& text : expressions) {
    if (!Compile(text, error)) return error;
  }
  return {};
}

Error Routing::SetBypass(const std::vector<std::string>& expressions) {
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  Error error;
  for (const std::string& text : expressions) {
    auto re = Compile(text, error);
    if (!re) return error;
    compiled.push_back(std::move(re));
  }
  // Swapped in only once all have compiled; this replaces the earlier set, so an empty list clears
  // it.
  bypassRegexes_ = std::move(compiled);
  return {};
}

bool Routing::shouldProxy(const std::string& address, const log::Logger& log) const {
  if (applicationHttpProxy_.empty()) return false;
  std::string host = address.substr(0, address.find(':'));
  log.Debug("Checking if addr {} host {} is in host overrides {}", address, host,
            util::FormatMap(hostOverrides_));
  auto override_it = hostOverrides_.find(host);
  const bool overridden = override_it != hostOverrides_.end();
  for (const auto& re : bypassRegexes_) {
    log.Debug("Trying to match addr {} against regex {}", address, re->pattern());
    // An unanchored match on host and port together: "example" matches "my.example.com:443", and
    // ":443$" selects by port.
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
  // With no bypass match, an overridden host still goes direct.
  return !overridden;
}

Routing::ProxyChoice Routing::SelectProxy(const std::string& scheme, const std::string& host,
                                          const std::string& port, const log::Logger& log) const {
  if (applicationHttpProxy_.empty()) return {};
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The expressions see a port even when the request names none: https and "example.com" give
  // "example.com:443".
  if (!port.empty()) {
    target += ":" + port;
  } else if (scheme == "http") {
    target += ":80";
  } else if (scheme == "https") {
    target += ":443";
  }
  if (shouldProxy(target, log)) {
    log.Debug("Using application proxy for host {}", target);
    util::ParsedProxyUrl parsed = util::ParseProxyUrl("http://" + applicationHttpProxy_);
    // A proxy address that does not parse fails the request instead of falling back to a direct
    // connection.
    if (parsed.error) return {std::nullopt, parsed.error};
    return {parsed.url, {}};
  }
  log.Debug("Bypassing proxy for {}", target);
  return {};
}

std::string Routing::DialTarget(const std::string& address, const log::Logger& log) const {
  if (hostOverrides_.empty()) return address;
  std::size_t colon = address.find(':');
  std::string host = address.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  auto it = hostOverrides_.find(host);
  std::string target = it != hostOverrides_.end() ? it->second + ":" + port : address;
  log.Debug("Dialing addr {} as {}", address, target);
  return target;
}

}  // namespace bridge::proxyserver
