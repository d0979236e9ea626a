/*
 * Builds the counters and flags of one relayed stream in a single shared block and gives out a
 * handle to each.
 */
#include "state/session_metrics.hpp"

#include <atomic>
#include <memory>

namespace bridge::state {
namespace {
// One allocation holds all eight; each is still an object of its own.
struct MetricsBlock {
  // By index: 0 and 1 are remote bytes read and written, 2 and 3 local, 4 write timeouts, 5 read
  // timeouts. New must give each handle its own index, or two figures would add up in one counter.
  std::atomic<std::int64_t> counters[6]{};
  std::atomic<bool> proxy_closed{false};
  std::atomic<bool> tunnel_closed{false};
};
}  // namespace

SessionMetrics SessionMetrics::New(const util::Time& opened_at) {
  auto block = std::make_shared<MetricsBlock>();
  SessionMetrics m;
  m.RemoteBytesRead = util::SharedCounter(block, &block->counters[0]);
  m.RemoteBytesWritten = util::SharedCounter(block, &block->counters[1]);
  m.LocalBytesRead = util::SharedCounter(block, &block->counters[2]);
  m.LocalBytesWritten = util::SharedCounter(block, &block->counters[3]);
  m.WriteTimeouts = util::SharedCounter(block, &block->counters[4]);
  m.ReadTimeouts = util::SharedCounter(block, &block->counters[5]);
  m.ProxyClosed = util::SharedFlag(block, &block->proxy_closed);
  m.TunnelClosed = util::SharedFlag(block, &block->tunnel_closed);
  m.OpenedAt = opened_at;
  return m;
}

}  // namespace bridge::state
