#pragma once

namespace bridge::testing {

// A loopback TCP port that nothing listens on (just now).
int FreeLoopbackPort();

}  // namespace bridge::testing
