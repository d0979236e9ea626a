#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bridge::config {

// The options record, filled from the command line and read-only once the client exists.
struct ClientOptions {
  std::string Token;
  std::string BridgeName;
  std::string TandrelBridgeEndpoint;
  std::string Command;
  std::vector<std::string> Args;
  std::int64_t OrganizationId = 0;
  bool UseTLS = true;
  std::string ApplicationHttpProxy;
  std::string OutboundProxyUrl;
  bool UseUnixSocket = false;
  std::vector<std::string> BypassProxyHosts;
  std::map<std::string, std::string> HostOverrides;
};

// Stands in for the token wherever the record is shown.
inline constexpr const char* kRedactedToken = "<redacted>";

// "&{Token:<redacted> BridgeName:... HostOverrides:map[...]}": every field by name, the token
// never shown.
std::string FormatOptions(const ClientOptions& options);

}  // namespace bridge::config
