// The live figures of one relayed stream (a "session" in the registry's words): byte counters
// and closed flags that the relay's counting wrappers update and `/stats` reads.
#pragma once

#include <cstdint>

#include "util/net/instrumented_conn.hpp"
#include "util/text/gotime.hpp"

namespace bridge::state {

// Copies share the live counters and flags.
struct SessionMetrics {
  util::SharedCounter RemoteBytesRead;
  util::SharedCounter RemoteBytesWritten;
  util::SharedCounter LocalBytesRead;
  util::SharedCounter LocalBytesWritten;
  util::SharedCounter WriteTimeouts;
  util::SharedCounter ReadTimeouts;
  util::SharedFlag ProxyClosed;
  util::SharedFlag TunnelClosed;
  util::Time OpenedAt;

  // Six counters at 0, two flags false.
  static SessionMetrics New(const util::Time& opened_at);
};

struct SessionInfo : SessionMetrics {
  std::int64_t ConnectionId = 0;
};

}  // namespace bridge::state
