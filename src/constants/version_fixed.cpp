// The version that tests see: stable, so that their expected texts do not change per build.
#include "constants/version.hpp"

namespace bridge::constants {
const std::string_view BridgeVersion = "0_test_test";
}
