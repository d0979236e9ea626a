#include "state/diag.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace bridge::state {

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
  if (!registry.lock_.try_lock_shared()) return;
  std::shared_lock lock(registry.lock_, std::adopt_lock);
  sink(fmt::format("{} total servers with connections open\n", registry.servers_.size()));
  for (const auto& [uuid, entry] : registry.servers_) {
    DumpConnectionStateForServer(registry, sink, uuid);
  }
}

void DumpConnectionStateForServer(ClientState& registry,
                                  const std::function<void(std::string_view)>& sink,
                                  const util::Uuid& server) {
  auto it = registry.servers_.find(server);
  if (it == registry.servers_.end()) return;
  ServerState& entry = *it->second;
  std::shared_lock server_lock(entry.lock);
  std::size_t count = entry.sessions ? entry.sessions->size() : 0;
  sink(fmt::format("{} total connections open for server {}\n", count, util::UuidToString(server)));
  sink(fmt::format("{} | {} | {} | {} | {} | {} | {} |\n", pad("id", 6), pad("opened", 54),
                   pad("remote r", 9), pad("remote w", 9), pad("local r", 9), pad("local w", 9),
                   pad("RW", 2)));
  if (!entry.sessions) return;
  // The table is ordered by id already.
  for (const auto& [id, session] : *entry.sessions) {
    std::int64_t remote_read = session.RemoteBytesRead->load();
    std::int64_t remote_written = session.RemoteBytesWritten->load();
    std::int64_t local_read = session.LocalBytesRead->load();
    std::int64_t local_written = session.LocalBytesWritten->load();
    sink(fmt::format("{:6} | {} | {:9} | {:9} | {:9} | {:9} | {}{} |\n", id,
                     pad(util::FormatGoString(session.OpenedAt), 54), remote_read, remote_written,
                     local_read, local_written, local_read == remote_written ? " " : "!",
                     local_written == remote_read ? " " : "!"));
  }
}

}  // namespace bridge::state
