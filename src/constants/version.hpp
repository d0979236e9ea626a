#pragma once

#include <string_view>

namespace bridge::constants {

// Build time in Unix seconds, short revision id and branch, joined by underscores.
extern const std::string_view BridgeVersion;

}  // namespace bridge::constants
