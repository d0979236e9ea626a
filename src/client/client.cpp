// The client's lifecycle and its connection manager.
#include "client/client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/detached.hpp"
#include "metrics/metrics.hpp"
#include "util/net/dialer.hpp"
#include "util/net/hostport.hpp"
#include "util/net/tls_conn.hpp"
#include "util/text/text.hpp"

namespace bridge::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::Error;

namespace {

// Makes a wait return its error code as a value instead of throwing. In an || of waits, the first
// to complete therefore wins, even when it completes with an error.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Why an attempt failed, as the metric's label says it.
const char* FailureReason(const Error& error) {
  // The first matching test wins, so order matters: a timeout whose text mentions tls is labelled
  // "timeout", while "incorrect authentication response ..." passes the earlier tests unless the
  // server's own words match one.
  const std::string text = error.message();
  if (text.find("connection refused") != std::string::npos) return "refused";
  if (util::IsTimeout(error) || error.code() == asio::error::timed_out) return "timeout";
  if (std::string_view(error.code().category().name()).find("ssl") != std::string_view::npos ||
      text.find("certificate") != std::string::npos || text.find("tls") != std::string::npos) {
    return "tls";
  }
  if (text.find("authentication") != std::string::npos) return "auth";
  return "other";
}

// Every call builds a new root context. An attempt's context is therefore no child of client_ctx_,
// and ConnectOn has to link it to Stop itself.
Context ClientContext() {
  return Context().WithLogger(log::Process().With("component", "client"));
}

}  // namespace

// ManageConnection and ConnectOn call shared_from_this, which needs the object to be owned by a
// shared_ptr, as it is from here on.
std::shared_ptr<Client> Client::NewClient(asio::io_context& io, config::ClientOptions options,
                                          ClientSettings settings) {
  return std::shared_ptr<Client>(new Client(io, std::move(options), std::move(settings)));
}

Client::Client(asio::io_context& io, config::ClientOptions options, ClientSettings settings)
    : io_(io),
      client_ctx_(ClientContext()),
      ctx_(client_ctx_),
      options_(std::move(options)),
      settings_(std::move(settings)),
      stream_buffers_(settings_.stream_read_size),
      proxy_buffers_(settings_.proxy_read_size) {
  // Two separate signals that last as long as the client: stopped_ ends an attempt at any step,
  // while draining_ctx_ ends only attempts that have no session yet and the wait between attempts.
  auto [stopped, stop] = Context().WithCancel();
  stopped_ = stopped;
  stop_ = stop;
  auto [draining, drain] = Context().WithCancel();
  draining_ctx_ = draining;
  drain_ = drain;
}

// The bypass list is applied only when an application proxy is configured. If SetBypass fails,
// proxyServer_ is already set, so Stop can still close it.
Error Client::Start() {
  proxyserver::ProxySettings proxy_settings = settings_.proxy;
  proxy_settings.dialers = settings_.proxy_dialers;
  auto setup = proxyserver::ProxyServer::SetupHttpProxy(io_, client_ctx_, proxy_settings);
  if (setup.error) return setup.error;
  proxyServer_ = setup.server;
  proxySocket_ = proxyServer_->Socket();
  proxyHost_ = fmt::format("0.0.0.0:{}", proxyServer_->Port());
  proxyServer_->SetHostOverrides(options_.HostOverrides);
  if (!options_.ApplicationHttpProxy.empty()) {
    proxyServer_->SetApplicationHttpProxy(options_.ApplicationHttpProxy);
    if (Error error = proxyServer_->SetBypass(options_.BypassProxyHosts)) return error;
  }
  return {};
}

// The exchange lets stop_ run once, but a repeated call still cancels the current attempt and
// closes the proxy server again.
Error Client::Stop() {
  if (!stopping_.exchange(true)) stop_();
  CancelFunc cancel;
  {
    // The function is copied under the lock and called after it is released, so nothing that runs
    // inside the cancel holds attempt_mu_, which SetAttempt also takes.
    std::lock_guard lock(attempt_mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (proxyServer_) return proxyServer_->Close();
  return {};
}

// Only the first call acts. The flag is set before drain_ runs, so code woken by the signal
// already finds draining_ true.
void Client::Drain() {
  if (draining_.exchange(true)) return;
  drain_();
  // Strong pointers keep the sessions alive for the loop below, which calls GoAway without holding
  // live_mu_.
  std::vector<std::shared_ptr<multiplexer::Session>> sessions;
  {
    std::lock_guard lock(live_mu_);
    for (const auto& [registration, live] : live_) {
      if (auto session = live->session.lock()) sessions.push_back(std::move(session));
    }
  }
  for (const auto& session : sessions)
    session->GoAway();
}

std::shared_ptr<Client::LiveSession> Client::AddLiveSession(std::uint64_t registration,
                                                            const util::Uuid& server) {
  auto live = std::make_shared<LiveSession>();
  live->server = server;
  // Starts at the current time so that Ready does not take a new session for one that has been
  // silent since the clock's epoch.
  live->last_heard = std::chrono::steady_clock::now().time_since_epoch().count();
  std::lock_guard lock(live_mu_);
  live_[registration] = live;
  return live;
}

void Client::RemoveLiveSession(std::uint64_t registration) {
  std::lock_guard lock(live_mu_);
  live_.erase(registration);
}

// Sums the stored total and the counters of the relays still listed, both under one lock. A
// relay's entry and its final counts must move under relayed_mu_ too, or a reader could count it
// twice or miss it.
Client::RelayedBytes Client::Relayed() const {
  std::lock_guard lock(relayed_mu_);
  RelayedBytes total = relayed_done_;
  for (const auto& [id, counters] : relaying_) {
    total.to_app += static_cast<std::uint64_t>(counters.LocalBytesWritten->load());
    total.to_service += static_cast<std::uint64_t>(counters.RemoteBytesWritten->load());
  }
  return total;
}

// Adds the streams that sessions have not had accepted yet to the running relays: 3 relays and two
// sessions with 2 and 0 unaccepted streams give 5. A session that no longer exists adds nothing.
std::size_t Client::StreamsInFlight() const {
  std::size_t streams = relays_.load();
  std::lock_guard lock(live_mu_);
  for (const auto& [registration, live] : live_) {
    if (auto session = live->session.lock()) streams += session->Unaccepted();
  }
  return streams;
}

// One existing session that still takes streams makes this false. With no sessions at all the
// answer is true.
bool Client::RefusingStreams() const {
  std::lock_guard lock(live_mu_);
  for (const auto& [registration, live] : live_) {
    auto session = live->session.lock();
    if (session && !session->RefusingStreams()) return false;
  }
  return true;
}

std::size_t Client::LiveSessions() const {
  std::lock_guard lock(live_mu_);
  return live_.size();
}

// Can be lower than LiveSessions, which also counts entries whose session is closed or gone.
std::size_t Client::SessionsUp() const {
  std::lock_guard lock(live_mu_);
  std::size_t up = 0;
  for (const auto& [registration, live] : live_) {
    auto session = live->session.lock();
    if (session && !session->IsClosed()) ++up;
  }
  return up;
}

// Checks run from the most decisive reason to the least: draining, then the freshest active
// session, then sessions that are up but inactive, then the reconnect state.
Client::Readiness Client::Ready() const {
  if (draining_.load()) return {false, "draining"};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Whole milliseconds are enough for a reason.
  auto duration = [](std::int64_t ns) { return util::FormatDuration(ns / 1'000'000 * 1'000'000); };
  bool any_session = false;
  std::optional<std::int64_t> freshest;
  {
    std::lock_guard lock(live_mu_);
    for (const auto& [registration, live] : live_) {
      auto session = live->session.lock();
      if (!session || session->IsClosed()) continue;
      any_session = true;
      // An inactive session counts only towards any_session, which leads to the "shutting down"
      // reason when no active one is found.
      if (!live->active.load()) continue;
      // Keeps the latest time over all active sessions, so one responsive server is enough: if two
      // were heard 2 s and 9 s ago, the silence is 2 s.
      freshest = std::max(freshest.value_or(0), live->last_heard.load());
    }
  }
  if (freshest) {
    const std::int64_t silent = now - *freshest;
    if (silent < settings_.ping.read_timeout.count()) return {true, "ready"};
    return {false, "the server has been silent on the control connection for " + duration(silent)};
  }
  if (any_session) return {false, "every connected server is shutting down"};
  // Zero except while ManageConnection waits between attempts, so during a dial the answer falls
  // through to the last line.
  const std::int64_t next = next_attempt_at_.load();
  if (next > now) return {false, "reconnecting, next attempt in " + duration(next - now)};
  return {false, connectedAtLeastOnce_.load() ? "reconnecting" : "not yet connected"};
}

// Completes when shutdown_ has no units left. Each attempt takes one unit, and End in ConnectOn
// gives it back after the connection is closed.
asio::awaitable<void> Client::WaitForShutdown() {
  const log::Logger& log = log::Ctx(client_ctx_);
  log.Info("Waiting for client to shutdown");
  co_await shutdown_.Wait();
  log.Info("Client shutdown complete");
}

// Until an attempt gets here, cancel_ is empty or belongs to an earlier attempt; Stop reaches the
// new one through the stopped_ registration in ConnectOn.
void Client::SetAttempt(const Context& ctx, CancelFunc cancel) {
  std::lock_guard lock(attempt_mu_);
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

// Later attempts reuse the registry made by the first one. The release store comes after
// construction, so a reader that loads the pointer with acquire sees a complete object.
void Client::EnsureState() {
  std::call_once(state_once_, [this] {
    state_owner_ = std::make_unique<state::ClientState>();
    state_.store(state_owner_.get(), std::memory_order_release);
  });
}

bool Client::shouldGiveUpBeforeConnecting(int attempts) const {
  return !connectedAtLeastOnce_.load() && attempts >= settings_.retry.give_up_after;
}

// State() can be null until a first authentication has succeeded; that counts as not connected.
bool Client::connectedToAnotherServer() {
  state::ClientState* registry = State();
  return registry && registry->IsConnectedToActiveServer();
}

asio::awaitable<bool> Client::waitBeforeConnectingAgain(std::chrono::nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(wait));
  auto woke = co_await (timer.async_wait(kUseTuple) || stopped_.AsyncWait(kUseTuple) ||
                        draining_ctx_.AsyncWait(kUseTuple));
  // Index 0 means the timer finished first. The flags are read as well, because a stop or drain
  // may arrive just as the timer fires.
  co_return woke.index() == 0 && !stopping_.load() && !draining_.load();
}

// Runs attempts one after another until the client stops, another server is active, or DecideRetry
// ends the loop. An empty error means a deliberate end; a non-empty one means the client rejected
// or gave up on reconnecting.
asio::awaitable<Error> Client::ManageConnection() {
  auto self = shared_from_this();
  const log::Logger& log = log::Ctx(client_ctx_);
  std::chrono::nanoseconds wait = settings_.retry.first_wait;
  int attempts = 0;
  for (;;) {
    Error error = co_await Connect();
    // Comes before the failure metric and the retry decision, so an attempt cut short by Stop or
    // Drain is not counted as a connection failure.
    if (stopping_.load() || draining_.load()) {
      log.Info("Not connecting to a server again because the client is stopping");
      co_return Error{};
    }
    if (connectedToAnotherServer()) {
      log.Info(
          "Not connecting to a server again because the client is connected to another server");
      co_return Error{};
    }
    if (error) metrics::ConnectionFailures(FailureReason(error)).Increment();
    // The wait and the attempt count go round the loop: decision.wait is slept now, and
    // decision.next_wait becomes the input of the next decision.
    RetryDecision decision =
        DecideRetry(error, wait, attempts, connectedAtLeastOnce_.load(), settings_.retry);
    attempts = decision.attempts;
    switch (decision.action) {
      case RetryDecision::Action::Rejected:
        co_return Error(error.code(),
                        fmt::format("the server rejected the authentication, so please check the "
                                    "token: {}",
                                    error.message()));
      case RetryDecision::Action::GiveUp:
        co_return Error(error.code(),
                        fmt::format("could not connect to {} in {} attempts, so please check the "
                                    "address and the network: {}",
                                    options_.TandrelBridgeEndpoint, attempts, error.message()));
      case RetryDecision::Action::Wait:
        break;
    }
    switch (decision.outcome) {
      case RetryDecision::Outcome::Refused:
        log.Warn("Could not connect to a server: {}", error.message());
        break;
      case RetryDecision::Outcome::Broken:
        log.Warn("Active connection to server was broken: {}", error.message());
        break;
      case RetryDecision::Outcome::Closed:
        log.Warn("Connection to the server was closed without an error, so it stopped answering");
        break;
    }
    log.Info("Trying to reconnect in {}...", util::FormatDuration(decision.wait.count()));
    // Published for Ready's "next attempt in" text and cleared after the wait, however it ended,
    // so that no stale time is reported.
    next_attempt_at_ =
        (std::chrono::steady_clock::now() + decision.wait).time_since_epoch().count();
    const bool waited = co_await waitBeforeConnectingAgain(decision.wait);
    next_attempt_at_ = 0;
    if (!waited) {
      log.Info("Not connecting to a server again because the client is stopping");
      co_return Error{};
    }
    wait = decision.next_wait;
  }
}

asio::awaitable<Error> Client::Connect() {
  // The attempt runs on a strand of its own, which its connection, its session, its control
  // stream and its relays share.
  asio::any_io_executor strand = asio::make_strand(io_);
  // ConnectOn runs on the strand, while the awaiting caller resumes on its own executor. The
  // strand is passed as well so that the dial uses it.
  co_return co_await asio::co_spawn(strand, ConnectOn(strand), asio::use_awaitable);
}

asio::awaitable<Error> Client::ConnectOn(asio::any_io_executor strand) {
  auto self = shared_from_this();
  auto [attempt, cancel] = ClientContext().WithCancel();
  // Stop ends every attempt at whatever step it is, the dial included.
  Context::Registration on_stop = stopped_.OnDone([cancel = cancel] { cancel(); });
  std::shared_ptr<messages::MultiplexConnection> control;
  Error result;
  // Tells whether Attempt took its unit of shutdown_ before it returned or threw; control is
  // likewise filled in by reference so that it survives an exception.
  bool counted = false;
  // An unexpected exception ends this attempt only; the manager goes on as after any failure.
  try {
    result = co_await Attempt(strand, attempt, cancel, control, counted);
  } catch (...) {
    // Only records the failure, since C++ does not allow co_await in a handler; the closing steps
    // follow after it.
    log::ReportTaskFailure("connection attempt", std::current_exception());
    result = Error::Text("the connection attempt ended with an unexpected exception");
  }
  // Makes up the unit when Attempt threw before taking it, so the Done in End always has a
  // matching Add.
  if (!counted) shutdown_.Add(1);
  // Last, whatever happens below: release the unit of `shutdown_`, end the attempt's context.
  struct End {
    util::WaitGroup& shutdown;
    CancelFunc cancel;
    // Runs after Close, when the coroutine's locals are destroyed. `self` is declared earlier and
    // so destroyed later, which keeps the client and its shutdown_ alive here.
    ~End() {
      shutdown.Done();
      cancel();
    }
  } end{shutdown_, cancel};
  // A session that ended on the peer's fault says why with a goaway: its sender writes it (or
  // fails to, within its write limit) before the connection goes, unless Stop comes first.
  if (auto session = control ? control->Session() : nullptr) {
    co_await (session->WaitSenderDone() || attempt.AsyncWait(kUseTuple));
  }
  // The end of the attempt, in this order.
  if (control) (void)co_await control->Close();
  co_return result;
}

// Goes from dial through optional TLS and authentication to serving the session, and returns when
// the session ends or a step fails. The caller closes whatever was put in control.
asio::awaitable<Error> Client::Attempt(asio::any_io_executor strand, const Context& attempt,
                                       const CancelFunc& cancel,
                                       std::shared_ptr<messages::MultiplexConnection>& control,
                                       bool& counted) {
  const log::Logger& log = log::Ctx(attempt);
  metrics::ConnectionAttempts().Increment();
  // A graceful stop ends an attempt that serves no session yet.
  Context::Registration on_drain = draining_ctx_.OnDone([cancel = cancel] { cancel(); });
  auto dial = settings_.proxy_dialers.Dial(strand, options_.TandrelBridgeEndpoint,
                                           options_.OutboundProxyUrl);
  // Index 1 means the context ended first, through Stop or Drain; the || then cancels the dial.
  auto dial_or_stop = co_await (std::move(dial) || attempt.AsyncWait(kUseTuple));
  shutdown_.Add(1);
  counted = true;
  if (dial_or_stop.index() == 1) co_return Error(asio::error::operation_aborted);
  util::DialResult dialed = std::get<0>(std::move(dial_or_stop));
  if (dialed.error) co_return dialed.error;
  util::ConnPtr conn = dialed.conn;
  if (options_.UseTLS) {
    // The handshake runs at the first send, under its 30 s limit.
    std::call_once(tls_once_, [this] { tls_ = util::MakeClientTlsContext(); });
    // Only the host part of the endpoint goes to the TLS client, without the port.
    conn =
        util::MakeTlsClient(conn, tls_, util::SplitHostPort(options_.TandrelBridgeEndpoint).host);
  }
  SetAttempt(attempt, cancel);
  control = std::make_shared<messages::MultiplexConnection>(conn, attempt, type_ids_);
  auto authenticate = AuthenticateWithServer(attempt, options_, *control, settings_.auth);
  // The context is checked even when authentication won, because both can finish before this
  // coroutine resumes.
  auto auth_or_stop = co_await (std::move(authenticate) || attempt.AsyncWait(kUseTuple));
  // An attempt that Stop ended before its server was registered never registers it.
  if (auth_or_stop.index() == 1 || attempt.Done()) co_return Error(asio::error::operation_aborted);
  AuthResult auth = std::get<0>(std::move(auth_or_stop));
  if (auth.error) {
    log.Error("Failed to authenticate with the Tandrel bridge server: {}", auth.error.message());
    co_return auth.error;
  }
  connectedAtLeastOnce_.store(true);
  util::Uuid server = auth.server_uuid;
  // A server that reports a zero id gets a locally made one, so the session never runs under the
  // all-zero uuid.
  if (util::IsZeroUuid(server)) {
    util::ParsedUuid made = util::NewUuidV1();
    if (made.error) {
      log.Error("Failed to create an UUID for the server: {}", made.error.message());
      co_return made.error;
    }
    server = made.id;
  }
  EnsureState();
  // From here on a graceful stop lets the session's relays finish (the session sends a goaway).
  on_drain = Context::Registration();
  // With on_drain released, Drain no longer cancels this attempt, and its session is not yet in
  // live_ to get a goaway. Reading the flag here catches a drain that has already begun.
  if (draining_.load()) co_return Error(asio::error::operation_aborted);
  co_return co_await handleIncomingMessagesClient(attempt, control, server);
}

}  // namespace bridge::client
