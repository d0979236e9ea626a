// The bridge client as one object: the local proxy, the registry of servers, the connection
// managers that keep the bridge connected, the sessions they serve and the relays of their
// streams, and the failover when a server announces that it is shutting down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include "client/auth.hpp"
#include "client/decisions.hpp"
#include "config/client_options.hpp"
#include "messages/multiplex_connection.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/stream.hpp"
#include "mux/ping_handler.hpp"
#include "proxyserver/proxy.hpp"
#include "state/clientstate.hpp"
#include "util/net/buffer_pool.hpp"
#include "util/sync/context.hpp"
#include "util/sync/wait_group.hpp"
#include "util/text/uuid.hpp"

namespace bridge::client {

// Every timing of the client, with the program's values as defaults; tests shorten them.
struct ClientSettings {
  RetrySettings retry;
  AuthSettings auth;
  // The control stream's keep-alive handler starts this long after the stream is accepted.
  std::chrono::nanoseconds control_stream_delay = std::chrono::seconds(15);
  mux::PingSettings ping;
  multiplexer::Settings session;
  proxyserver::ProxySettings proxy;
  // The proxy schemes that the client and its local proxy dial through (the local proxy's own
  // table is replaced by this one).
  util::ProxyDialers proxy_dialers;
  // The copy buffers of a relay: towards the local proxy and towards the stream.
  std::size_t stream_read_size = 4096;
  std::size_t proxy_read_size = 32768;
  // Wraps the control stream ("control stream") and each relay's connection to the local
  // proxy ("local proxy") as they are made; tests inject faults through it.
  std::function<util::ConnPtr(const char* role, util::ConnPtr conn)> wrap_conn;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The client's tasks run on `io`.
  static std::shared_ptr<Client> NewClient(boost::asio::io_context& io,
                                           config::ClientOptions options,
                                           ClientSettings settings = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the local proxy with the options' routing settings; its set-up error otherwise.
  util::Error Start();
  // Stops: no manager connects again, the latest attempt is cancelled, the proxy is closed.
  // Safe from any thread; the error of closing the proxy.
  util::Error Stop();
  // Returns when no connection attempt is in progress.
  boost::asio::awaitable<void> WaitForShutdown();

  // Begins a graceful stop: no manager connects again, attempts that serve no session yet end,
  // and every session tells its server that it takes no new streams (a goaway). Relays in
  // flight go on until they end or Stop. Safe from any thread; a second call does nothing.
  void Drain();
  bool Draining() const { return draining_.load(); }
  // Relays that have not ended yet.
  std::size_t RelaysInFlight() const { return relays_.load(); }
  // Relays that have not ended, and streams that a server opened and no relay has taken yet.
  std::size_t StreamsInFlight() const;
  // Whether every session refuses new streams: its server has read the goaway (answered the
  // ping after it) and the settle time after that has passed, or the session has ended.
  bool RefusingStreams() const;
  // Sessions whose attempt has not ended; an attempt ends once its session's last frames are
  // written.
  std::size_t LiveSessions() const;
  // Sessions up (registered servers with a multiplexing session).
  std::size_t SessionsUp() const;
  // Bytes relayed since the start, those of relays in flight included: towards the local proxy
  // (and so the applications) and towards the service. They only grow.
  struct RelayedBytes {
    std::uint64_t to_app = 0;
    std::uint64_t to_service = 0;
  };
  RelayedBytes Relayed() const;
  struct Readiness {
    bool ready = false;
    std::string reason;  // one line
  };
  // Ready while a session to a server that is not shutting down is up and that server has been
  // heard on its control connection within the keep-alive limit (the control stream's read
  // limit); else why not.
  Readiness Ready() const;

  // Keeps the bridge connected; none when the client stops or another server is active, the
  // rejection or give-up error otherwise.
  boost::asio::awaitable<util::Error> ManageConnection();
  // One attempt: dial, TLS, authentication, the session until it ends.
  boost::asio::awaitable<util::Error> Connect();
  // True when `wait` passed, false as soon as the client stops.
  boost::asio::awaitable<bool> waitBeforeConnectingAgain(std::chrono::nanoseconds wait);
  bool shouldGiveUpBeforeConnecting(int attempts) const;
  bool connectedToAnotherServer();

  // Serves the session over an authenticated control connection until it ends.
  boost::asio::awaitable<util::Error> handleIncomingMessagesClient(
      const Context& ctx, std::shared_ptr<messages::MultiplexConnection> connection,
      util::Uuid server);
  boost::system::result<std::uint64_t, util::Error> registerServer(
      std::shared_ptr<messages::MultiplexConnection> connection, const util::Uuid& server);
  // Relays one stream to the local proxy until both directions have ended.
  boost::asio::awaitable<void> HandleOpen(Context ctx, std::shared_ptr<multiplexer::Stream> stream,
                                          util::Uuid server);

  // What a Pong's server status changes (runs on that server's control-stream task).
  void handleServerStatus(std::int64_t unix_seconds, const util::Uuid& server,
                          messages::Status status);
  // Starts a failover manager unless one is looking already.
  bool lookForAnotherServer();

  // The registry once a server has been authenticated, else null; safe from any thread.
  state::ClientState* State() const { return state_.load(std::memory_order_acquire); }
  const config::ClientOptions& options() const { return options_; }
  const std::string& ProxyHost() const { return proxyHost_; }
  const std::string& ProxySocket() const { return proxySocket_; }
  bool connectedAtLeastOnce() const { return connectedAtLeastOnce_.load(); }

 private:
  Client(boost::asio::io_context& io, config::ClientOptions options, ClientSettings settings);
  boost::asio::awaitable<util::Error> ConnectOn(boost::asio::any_io_executor strand);
  // The steps of one attempt; `counted` once it holds its unit of `shutdown_`.
  boost::asio::awaitable<util::Error> Attempt(
      boost::asio::any_io_executor strand, const Context& attempt, const CancelFunc& cancel,
      std::shared_ptr<messages::MultiplexConnection>& control, bool& counted);
  // The local endpoint of relays: the unix socket when asked for and there, else TCP.
  boost::asio::awaitable<util::DialResult> DialLocalProxy(boost::asio::any_io_executor executor);
  void SetAttempt(const Context& ctx, CancelFunc cancel);
  // A served session as readiness and draining see it.
  struct LiveSession {
    util::Uuid server{};
    std::weak_ptr<multiplexer::Session> session;
    std::atomic<std::int64_t> last_heard{0};  // steady clock, nanoseconds
    std::atomic<bool> active{true};
  };
  std::shared_ptr<LiveSession> AddLiveSession(std::uint64_t registration, const util::Uuid& server);
  void RemoveLiveSession(std::uint64_t registration);
  void EnsureState();

  boost::asio::io_context& io_;
  // The client's own context: never cancelled, its logger has component "client".
  const Context client_ctx_;
  std::string proxyHost_;
  std::shared_ptr<proxyserver::ProxyServer> proxyServer_;
  // The most recent attempt past its dial: replaced by attempts on any thread, read by Stop.
  std::mutex attempt_mu_;
  Context ctx_;
  CancelFunc cancel_;
  const config::ClientOptions options_;
  std::atomic<state::ClientState*> state_{nullptr};
  std::unique_ptr<state::ClientState> state_owner_;
  std::once_flag state_once_;
  util::WaitGroup shutdown_;
  std::string proxySocket_;
  std::atomic<bool> stopping_{false};
  // Ended by the first Stop; waits between attempts end with it.
  Context stopped_;
  CancelFunc stop_;
  std::atomic<bool> connectedAtLeastOnce_{false};
  std::atomic<bool> lookingForAServer_{false};
  std::atomic<bool> draining_{false};
  // Ended by Drain: waits between attempts end, and attempts that serve no session yet.
  Context draining_ctx_;
  CancelFunc drain_;
  std::atomic<std::size_t> relays_{0};
  // When the manager tries next after a failure (steady clock, nanoseconds; 0 while trying).
  std::atomic<std::int64_t> next_attempt_at_{0};
  // The counters of relays in flight, and what ended relays moved; under relayed_mu_.
  mutable std::mutex relayed_mu_;
  std::map<std::uint64_t, state::SessionMetrics> relaying_;  // by relay_serial_
  // The typed form's type ids, one table for every connection of this client.
  const std::shared_ptr<messages::TypeIds> type_ids_ = std::make_shared<messages::TypeIds>();
  std::uint64_t relay_serial_ = 0;
  RelayedBytes relayed_done_;
  mutable std::mutex live_mu_;
  std::map<std::uint64_t, std::shared_ptr<LiveSession>> live_;

  const ClientSettings settings_;
  // Made at the first TLS connection: the trust store costs memory that --tls=false never needs.
  std::once_flag tls_once_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  util::BufferPool stream_buffers_;
  util::BufferPool proxy_buffers_;
};

// The process-wide session id counter: the id of the next relayed stream.
std::int64_t NextSessionId();

}  // namespace bridge::client
