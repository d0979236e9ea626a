// What a server's "shutting down" does: the server is marked inactive, dropped once it has no
// relayed streams while another server is active, and another server is sought when none is.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "client/client.hpp"
#include "log/detached.hpp"
#include "metrics/metrics.hpp"
#include "util/text/text.hpp"

namespace bridge::client {

namespace asio = boost::asio;

void Client::handleServerStatus(std::int64_t, const util::Uuid& server, messages::Status status) {
  const log::Logger& log = log::Ctx(client_ctx_);
  state::ClientState* registry = State();
  if (status == messages::Status::Active || !registry) return;
  {
    // Readiness counts only sessions to servers that are not shutting down.
    std::lock_guard lock(live_mu_);
    for (const auto& [registration, live] : live_) {
      if (live->server == server) live->active = false;
    }
  }
  std::vector<util::Uuid> servers = registry->GetServersUuids();
  const bool registered = std::find(servers.begin(), servers.end(), server) != servers.end();
  bool another_active = false;
  bool has_streams = false;
  if (registered) {
    registry->SetServerState(server, false);
    another_active = registry->IsConnectedToActiveServer();
    if (another_active) has_streams = !registry->GetConnections(server).empty();
  }
  const std::string uuid = util::UuidToString(server);
  switch (DecideServerStatus(status, registered, another_active, has_streams)) {
    case StatusAction::Nothing:
      break;
    case StatusAction::UnknownServer: {
      std::vector<std::string> texts;
      for (const auto& s : servers)
        texts.push_back(util::UuidToString(s));
      log.Warn(
          "Received a pong from a server ({}) that is not in the list of connected servers ({})",
          uuid, util::FormatList(texts));
      break;
    }
    case StatusAction::KeepUntilDrained:
      log.Debug(
          "Server ({}) is shutting down but still has open connections. Can't disconnect "
          "from it yet.",
          uuid);
      break;
    case StatusAction::RemoveNow:
      log.Info("Server ({}) is shutting down without any open session. Disconnecting from it...",
               uuid);
      registry->RemoveServer(server);
      break;
    case StatusAction::LookForAnother:
      lookForAnotherServer();
      break;
  }
}

bool Client::lookForAnotherServer() {
  const log::Logger& log = log::Ctx(client_ctx_);
  bool expected = false;
  if (!lookingForAServer_.compare_exchange_strong(expected, true)) {
    log.Debug("Already looking for a server to connect to");
    return false;
  }
  // A graceful stop connects nowhere again.
  if (draining_.load()) {
    lookingForAServer_.store(false);
    return false;
  }
  metrics::Failovers().Increment();
  log.Info("No connected server is active. Connecting to another server...");
  // The failover manager keeps the bridge connected from now on, also between its attempts:
  // the client is not shut down while it runs (the first manager has returned, and the
  // program waits only for the shutdown).
  shutdown_.Add(1);
  auto failover = [](std::shared_ptr<Client> self) -> asio::awaitable<void> {
    util::Error error = co_await self->ManageConnection();
    if (error)
      log::Ctx(self->client_ctx_)
          .Error("Stopped trying to connect to a server: {}", error.message());
    self->lookingForAServer_.store(false);
    self->shutdown_.Done();
  };
  std::weak_ptr<Client> weak = shared_from_this();
  asio::co_spawn(asio::make_strand(io_), failover(shared_from_this()),
                 log::Detached{"failover manager", [weak] {
                                 if (auto self = weak.lock()) {
                                   self->lookingForAServer_.store(false);
                                   self->shutdown_.Done();
                                 }
                               }});
  return true;
}

}  // namespace bridge::client
