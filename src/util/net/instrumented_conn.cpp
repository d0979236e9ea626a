/*
 * Backs a session's counters and flags with a single shared block and hands out one pointer per
 * value.
 */
#include "util/net/instrumented_conn.hpp"

namespace bridge::util {
namespace {
// One allocation holds all eight; each is still an object of its own.
struct MetricsBlock {
  std::atomic<std::int64_t> counters[6]{};
  std::atomic<bool> proxy_closed{false};
  std::atomic<bool> tunnel_closed{false};
};
}  // namespace

SessionMetrics SessionMetrics::New(const Time& opened_at) {
  auto block = std::make_shared<MetricsBlock>();
  SessionMetrics m;
  // The aliasing constructor points at one atomic but shares ownership of the block, so a counter
  // held by a reader or writer stays valid after the SessionMetrics is gone.
  m.RemoteBytesRead = SharedCounter(block, &block->counters[0]);
  m.RemoteBytesWritten = SharedCounter(block, &block->counters[1]);
  m.LocalBytesRead = SharedCounter(block, &block->counters[2]);
  m.LocalBytesWritten = SharedCounter(block, &block->counters[3]);
  m.WriteTimeouts = SharedCounter(block, &block->counters[4]);
  m.ReadTimeouts = SharedCounter(block, &block->counters[5]);
  m.ProxyClosed = SharedFlag(block, &block->proxy_closed);
  m.TunnelClosed = SharedFlag(block, &block->tunnel_closed);
  m.OpenedAt = opened_at;
  return m;
}

}  // namespace bridge::util
