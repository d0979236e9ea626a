// Settings of the service that are fixed when the program is built.
#pragma once

#include <string_view>

namespace bridge::constants {

// The service's own domain, used in help-text examples.
inline constexpr std::string_view ServiceDomain = "tandrel.com";
// Default bridge endpoint: the service's bridge host and port 443.
inline constexpr std::string_view DefaultBridgeEndpoint = "bridge.tandrel.com:443";
// Online guide to setting up a bridge, shown in the start-up banner.
inline constexpr std::string_view BridgeGuideUrl = "https://docs.tandrel.com/bridge/setup";

}  // namespace bridge::constants
