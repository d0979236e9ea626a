/*
 * Registers one control connection per bridge server, by UUID, and the relayed sessions open on
 * it. AddServer refuses a second working connection but replaces a closed one, and a server leaves
 * the table only through removeServer, which ends its sessions and connection first. Changes to
 * the table or to `active` hold the registry lock exclusively. AddConnection changes just one
 * entry's sessions, so it shares the registry lock and takes that server's lock exclusively.
 * Queries copy their results out under shared locks.
 */
#include "state/clientstate.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>

#include "log/detached.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "multiplexer/session.hpp"
#include "trace/trace.hpp"
#include "util/net/conn.hpp"

namespace bridge::state {

namespace asio = boost::asio;

namespace {

class StateCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.state"; }
  // The value is ignored because Errc has one code; a second code would need its own text here.
  std::string message(int) const override {
    return "the client is already connected to this server";
  }
};

// Closes a control connection on its own executor: the close waits for a send in progress,
// which must not happen under the registry lock.
void CloseControlConnection(std::shared_ptr<messages::MultiplexConnection> connection) {
  // The coroutine's captured pointer keeps the connection alive until the close ends, even after
  // removeServer has erased the entry that held it.
  auto executor = connection->conn().get_executor();
  asio::co_spawn(
      executor,
      [connection]() -> asio::awaitable<void> {
        util::Error error = co_await connection->Close();
        // The attempt that made the connection closes it at its end too: a second close is
        // no failure.
        if (error && error.code() != util::ConnErrc::closed)
          log::Process().Error("Failed to close multiplex connection: {}", error.message());
      },
      log::Detached{"control connection close"});
}

}  // namespace

const boost::system::error_category& state_category() {
  static const StateCategory category;
  return category;
}

boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), state_category()};
}

const util::Error& ErrAlreadyConnected() {
  static const util::Error error(make_error_code(Errc::already_connected));
  return error;
}

SessionState newSessionState(util::ConnPtr stream, std::int64_t id, const util::Time& opened_at) {
  SessionState s;
  // Assigns only the metrics base; the copy shares the new counters, so the session and its later
  // snapshots count together.
  static_cast<SessionMetrics&>(s) = SessionMetrics::New(opened_at);
  auto [context, cancel] = Context().WithCancel();
  s.context = context;
  s.cancel = cancel;
  s.connection = std::move(stream);
  s.id = id;
  return s;
}

bool ServerState::hasWorkingConnection() const {
  if (!multiplexConnection) return false;
  auto session = multiplexConnection->Session();
  // No session yet counts as working, so a second registration arriving while the first is still
  // being set up is refused instead of replacing it.
  return !session || !session->IsClosed();
}

ClientState::Registration ClientState::AddServer(
    const util::Uuid& server, std::shared_ptr<messages::MultiplexConnection> connection) {
  std::unique_lock lock(lock_);
  auto it = servers_.find(server);
  if (it != servers_.end()) {
    if (it->second->hasWorkingConnection()) return {0, ErrAlreadyConnected()};
    log::Process().Info(
        "Connecting to server {} again, so replacing the closed connection this client had to it",
        util::UuidToString(server));
    // Must come before the emplace below, which leaves an existing key as it is: the new
    // connection would otherwise go unrecorded.
    removeServer(server);
  }
  auto entry = std::make_shared<ServerState>();
  entry->active = true;
  // Numbers start at 1, which leaves 0 for a refused registration.
  entry->connectionId = ++lastConnectionId_;
  entry->multiplexConnection = std::move(connection);
  servers_.emplace(server, std::move(entry));
  return {lastConnectionId_, {}};
}

// Does not take the server lock: RemoveConnection calls it with that lock already held. The
// exclusive registry lock keeps AddConnection from changing the sessions meanwhile.
void ClientState::removeServer(const util::Uuid& server) {
  auto it = servers_.find(server);
  if (it == servers_.end()) return;
  ServerState& entry = *it->second;
  if (entry.sessions) {
    for (auto& [id, session] : *entry.sessions)
      session.cancel();
  }
  if (entry.multiplexConnection) {
    // Closing the multiplexer session ends the server's relayed streams.
    if (auto session = entry.multiplexConnection->Session()) session->Close();
    CloseControlConnection(entry.multiplexConnection);
  }
  // Comes last, since `entry` refers into the table and the erase may destroy it.
  servers_.erase(it);
}

void ClientState::RemoveServer(const util::Uuid& server) {
  std::unique_lock lock(lock_);
  removeServer(server);
}

// Lets an ended attempt clean up late without harming its successor: if registration 4 was
// replaced by 5, a call with 4 finds 5 in the entry and does nothing.
void ClientState::RemoveConnectionToServer(const util::Uuid& server, std::uint64_t connection_id) {
  std::unique_lock lock(lock_);
  auto it = servers_.find(server);
  if (it != servers_.end() && it->second->connectionId == connection_id) removeServer(server);
}

void ClientState::SetServerState(const util::Uuid& server, bool active) {
  std::unique_lock lock(lock_);
  auto it = servers_.find(server);
  if (it != servers_.end()) it->second->active = active;
}

// Goes by the flag alone; the state of the control connection is not looked at.
bool ClientState::IsConnectedToActiveServer() {
  std::shared_lock lock(lock_);
  for (const auto& [uuid, entry] : servers_) {
    if (entry->active) return true;
  }
  return false;
}

std::vector<util::Uuid> ClientState::GetServersUuids() {
  std::shared_lock lock(lock_);
  std::vector<util::Uuid> out;
  out.reserve(servers_.size());
  for (const auto& [uuid, entry] : servers_)
    out.push_back(uuid);
  return out;
}

std::vector<SessionInfo> ClientState::GetConnections(const util::Uuid& server) {
  std::shared_lock lock(lock_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return {};
  ServerState& entry = *it->second;
  std::shared_lock server_lock(entry.lock);
  std::vector<SessionInfo> out;
  if (!entry.sessions) return out;
  out.reserve(entry.sessions->size());
  for (const auto& [id, session] : *entry.sessions) {
    SessionInfo info;
    // Copies the handles, not the figures: the caller goes on seeing live counts after the locks
    // are released.
    static_cast<SessionMetrics&>(info) = session;
    info.ConnectionId = id;
    out.push_back(std::move(info));
  }
  return out;
}

void ClientState::AddConnection(const util::Uuid& server, std::int64_t id, util::ConnPtr stream,
                                const util::Time& opened_at) {
  trace::Task task("add new connection to client state");
  std::shared_lock lock(lock_);
  auto it = servers_.find(server);
  // A stream whose server has already been removed is not recorded, and the caller is not told.
  if (it == servers_.end()) return;
  SessionState session = newSessionState(std::move(stream), id, opened_at);
  ServerState& entry = *it->second;
  // Started after the registry lock is held, so the observed time covers the wait for the server
  // lock and the insertion, not the wait for the registry.
  const auto start = std::chrono::steady_clock::now();
  {
    trace::Region locked(&task, "client state lock");
    std::unique_lock server_lock(entry.lock);
    if (!entry.sessions) entry.sessions.emplace();
    (*entry.sessions)[id] = std::move(session);
  }
  metrics::RegistryAddTimeSeconds().Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void ClientState::RemoveConnection(const util::Uuid& server, std::int64_t id) {
  // Exclusive, unlike in AddConnection, because the last session of an inactive server may take
  // the server out of the table.
  std::unique_lock lock(lock_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return;
  // Keeps the entry alive while its lock is held, even if removeServer drops it from the table.
  std::shared_ptr<ServerState> entry = it->second;
  // Declared after `entry`, so the lock is released before the pointer that keeps it alive goes
  // away.
  std::unique_lock server_lock(entry->lock);
  if (entry->sessions) entry->sessions->erase(id);
  bool empty = !entry->sessions || entry->sessions->empty();
  // An inactive server goes with its last session unless it is the only one left: with two servers
  // in the table it is removed, with one it stays. This is checked even when `id` was not found.
  if (empty && !entry->active && servers_.size() > 1) removeServer(server);
}

std::optional<SessionMetrics> ClientState::GetConnectionStats(const util::Uuid& server,
                                                                    std::int64_t id) {
  std::shared_lock lock(lock_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return std::nullopt;
  ServerState& entry = *it->second;
  std::shared_lock server_lock(entry.lock);
  if (!entry.sessions) return std::nullopt;
  auto session = entry.sessions->find(id);
  if (session == entry.sessions->end()) return std::nullopt;
  return static_cast<const SessionMetrics&>(session->second);
}

}  // namespace bridge::state
