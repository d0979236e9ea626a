// The registry of the bridge servers the client is registered with and of the relayed sessions
// open on each. Locks: the registry lock first, then at most one server lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "messages/multiplex_connection.hpp"
#include "state/session_metrics.hpp"
#include "util/error/error.hpp"
#include "util/net/conn.hpp"
#include "util/sync/context.hpp"
#include "util/sync/rwlock.hpp"
#include "util/text/gotime.hpp"
#include "util/text/uuid.hpp"

namespace bridge::state {

enum class Errc { already_connected = 1 };
const boost::system::error_category& state_category();
boost::system::error_code make_error_code(Errc e);
// "the client is already connected to this server", compared by identity.
const util::Error& ErrAlreadyConnected();

// One relayed stream.
struct SessionState : SessionMetrics {
  util::ConnPtr connection;  // stored, never read or closed here
  CancelFunc cancel;
  Context context;
  std::int64_t id = 0;
};
SessionState newSessionState(util::ConnPtr stream, std::int64_t id, const util::Time& opened_at);

struct ServerState {
  bool active = true;
  std::uint64_t connectionId = 0;
  std::shared_ptr<messages::MultiplexConnection> multiplexConnection;
  std::optional<std::map<std::int64_t, SessionState>> sessions;  // absent until the first one
  util::RwLock lock;  // the server lock: guards `sessions`

  // A control connection is recorded and its multiplexer session is not yet set or not closed.
  bool hasWorkingConnection() const;
};

class ClientState {
 public:
  struct Registration {
    std::uint64_t connection_id = 0;
    util::Error error;
  };
  Registration AddServer(const util::Uuid& server,
                         std::shared_ptr<messages::MultiplexConnection> connection);
  void RemoveServer(const util::Uuid& server);
  // Removes the entry only if it still carries this registration number.
  void RemoveConnectionToServer(const util::Uuid& server, std::uint64_t connection_id);
  void SetServerState(const util::Uuid& server, bool active);
  bool IsConnectedToActiveServer();
  std::vector<util::Uuid> GetServersUuids();
  std::vector<SessionInfo> GetConnections(const util::Uuid& server);
  void AddConnection(const util::Uuid& server, std::int64_t id, util::ConnPtr stream,
                     const util::Time& opened_at);
  void RemoveConnection(const util::Uuid& server, std::int64_t id);
  std::optional<SessionMetrics> GetConnectionStats(const util::Uuid& server, std::int64_t id);

 private:
  friend void DumpConnectionState(ClientState& registry,
                                  const std::function<void(std::string_view)>& sink);
  friend void DumpConnectionStateForServer(ClientState& registry,
                                           const std::function<void(std::string_view)>& sink,
                                           const util::Uuid& server);
  // The caller holds the registry lock exclusively.
  void removeServer(const util::Uuid& server);

  util::RwLock lock_;
  // Entries are shared so that one outlives its removal while its own lock is still held.
  std::map<util::Uuid, std::shared_ptr<ServerState>> servers_;
  std::uint64_t lastConnectionId_ = 0;
};

}  // namespace bridge::state

template <>
struct boost::system::is_error_code_enum<bridge::state::Errc> : std::true_type {};
