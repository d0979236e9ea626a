// The `check` command: name resolution and reachability of the service's bridge endpoint, of the
// application under test and of the application proxy, as a report on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/client_options.hpp"

namespace bridge::client_check {

struct CheckSettings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // Bound on the GET through the application proxy.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // Reads an environment variable (the process environment by default).
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

using Output = std::function<void(std::string_view)>;

void CheckConnectivity(const config::ClientOptions& options, const std::string& sut_url,
                       const Output& out, CheckSettings settings = {});

// The hint texts by key ("tandrelConnectivity", "sutConnectivity").
const std::map<std::string, std::string>& Hints();

void checkHostname(const std::string& host, const std::string& hint_key, const Output& out);
void checkConnect(const std::string& host, const std::string& port, const std::string& hint_key,
                  const Output& out, std::chrono::nanoseconds timeout = std::chrono::seconds(5));

// The proxy that the environment configures for plain HTTP to `target_url`.
struct SystemProxy {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<SystemProxy> DiscoverSystemProxy(
    const std::string& target_url,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

// Shell-style pattern match ("*", "?", "[...]"); nothing when the pattern is malformed.
std::optional<bool> ShellMatch(std::string_view pattern, std::string_view text);

}  // namespace bridge::client_check
