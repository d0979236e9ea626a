#include "state/diag.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bridge::state {

namespace {

// Sessions copied per hold of a server lock: a writer waits for one slice at most, whatever the
// number of streams, and the lines are formatted with no lock held.
constexpr std::size_t kSlice = 256;

struct Row {
  std::int64_t id = 0;
  util::Time opened;
  std::int64_t remote_read = 0, remote_written = 0, local_read = 0, local_written = 0;
};

// The entry outlives its removal from the table through the shared pointer, and nothing changes
// a removed entry's sessions, so each slice takes the server lock alone.
void DumpServer(ServerState& entry, const util::Uuid& server,
                const std::function<void(std::string_view)>& sink) {
  std::vector<Row> rows;
  std::int64_t next = std::numeric_limits<std::int64_t>::min();
  for (bool more = true; more;) {
    std::shared_lock server_lock(entry.lock);
    if (!entry.sessions) break;
    // The table is ordered by id already.
    auto it = entry.sessions->lower_bound(next);
    for (std::size_t n = 0; it != entry.sessions->end() && n < kSlice; ++it, ++n) {
      const SessionState& session = it->second;
      rows.push_back({it->first, session.OpenedAt, session.RemoteBytesRead->load(),
                      session.RemoteBytesWritten->load(), session.LocalBytesRead->load(),
                      session.LocalBytesWritten->load()});
    }
    more = it != entry.sessions->end();
    if (more) next = it->first;
  }
  // Counted from the rows, so that a report whose sessions changed between slices still adds up.
  sink(fmt::format("{} total connections open for server {}\n", rows.size(),
                   util::UuidToString(server)));
  sink(fmt::format("{} | {} | {} | {} | {} | {} | {} |\n", pad("id", 6), pad("opened", 54),
                   pad("remote r", 9), pad("remote w", 9), pad("local r", 9), pad("local w", 9),
                   pad("RW", 2)));
  for (const Row& row : rows) {
    sink(fmt::format("{:6} | {} | {:9} | {:9} | {:9} | {:9} | {}{} |\n", row.id,
                     pad(util::FormatGoString(row.opened), 54), row.remote_read, row.remote_written,
                     row.local_read, row.local_written,
                     row.local_read == row.remote_written ? " " : "!",
                     row.local_written == row.remote_read ? " " : "!"));
  }
}

}  // namespace

std::string pad(std::string_view text, int width) {
  const auto n = static_cast<std::size_t>(std::max(width, 0));
  if (text.size() > n) return std::string(text.substr(0, n == 0 ? 0 : n - 1));
  std::size_t d = n - text.size();
  std::string out(d / 2, ' ');
  out += text;
  out.append(d - d / 2, ' ');
  return out;
}

void DumpConnectionState(ClientState& registry, const std::function<void(std::string_view)>& sink) {
  std::vector<std::pair<util::Uuid, std::shared_ptr<ServerState>>> servers;
  {
    if (!registry.lock_.try_lock_shared()) return;
    std::shared_lock lock(registry.lock_, std::adopt_lock);
    servers.assign(registry.servers_.begin(), registry.servers_.end());
  }
  sink(fmt::format("{} total servers with connections open\n", servers.size()));
  for (const auto& [uuid, entry] : servers)
    DumpServer(*entry, uuid, sink);
}

void DumpConnectionStateForServer(ClientState& registry,
                                  const std::function<void(std::string_view)>& sink,
                                  const util::Uuid& server) {
  std::shared_ptr<ServerState> entry;
  {
    if (!registry.lock_.try_lock_shared()) return;
    std::shared_lock lock(registry.lock_, std::adopt_lock);
    auto it = registry.servers_.find(server);
    if (it == registry.servers_.end()) return;
    entry = it->second;
  }
  DumpServer(*entry, server, sink);
}

}  // namespace bridge::state
