#pragma once

#include <string_view>

namespace bridge::constants {

// Commit time in Unix seconds, short revision id and branch of the build, joined by
// underscores; the same for every build of one commit.
extern const std::string_view BridgeVersion;

}  // namespace bridge::constants
