// Serving an authenticated connection: the server's registration, the multiplexing session, its
// control stream, and the relay of every later stream to the local proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "log/detached.hpp"
#include "metrics/metrics.hpp"
#include "trace/live_tasks.hpp"
#include "trace/trace.hpp"
#include "util/net/copy.hpp"
#include "util/net/dialer.hpp"
#include "util/net/instrumented_conn.hpp"
#include "util/net/socket_conn.hpp"
#include "util/sync/run_both.hpp"

namespace bridge::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::Error;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
std::atomic<std::int32_t> session_id_counter{0};
}  // namespace

std::int64_t NextSessionId() {
  // A 32-bit counter that wraps to negative values, as the service's tools count.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(session_id_counter.fetch_add(1)) +
                                   1U);
}

boost::system::result<std::uint64_t, Error> Client::registerServer(
    std::shared_ptr<messages::MultiplexConnection> connection, const util::Uuid& server) {
  state::ClientState::Registration registration = State()->AddServer(server, std::move(connection));
  if (registration.error) return registration.error;
  lookingForAServer_.store(false);
  return registration.connection_id;
}

asio::awaitable<Error> Client::handleIncomingMessagesClient(
    const Context& ctx, std::shared_ptr<messages::MultiplexConnection> connection,
    util::Uuid server) {
  auto self = shared_from_this();
  auto [session_ctx, session_cancel] = ctx.WithCancel();
  const log::Logger& log = log::Ctx(session_ctx);
  auto registration = registerServer(connection, server);
  if (!registration) co_return registration.error();
  state::ClientState* registry = State();
  std::shared_ptr<multiplexer::Session> session;
  std::shared_ptr<LiveSession> live_session = AddLiveSession(*registration, server);
  // Every way out from here: close the session, drop this registration, end the session context.
  struct Cleanup {
    Client& client;
    std::shared_ptr<multiplexer::Session>& session;
    state::ClientState* registry;
    util::Uuid server;
    std::uint64_t registration;
    CancelFunc cancel;
    ~Cleanup() {
      if (session) session->Close();
      client.RemoveLiveSession(registration);
      registry->RemoveConnectionToServer(server, registration);
      cancel();
    }
  } cleanup{*this, session, registry, server, *registration, session_cancel};

  if (auto ec = connection->conn().SetDeadline(util::kNoDeadline)) {
    log.Error("Got error trying to unset the deadline for the connection: {}", ec.message());
  }
  session = multiplexer::Session::Accepting(connection->conn_ptr(), settings_.session);
  connection->SetSession(session);
  {
    std::lock_guard lock(live_mu_);
    live_session->session = session;
  }
  // A graceful stop that began meanwhile did not see this session.
  if (draining_.load()) session->GoAway();
  trace::LiveTask live(
      "session", "server " + util::UuidToString(server) + " at " + connection->conn().RemoteAddr(),
      "accepting streams");
  log.Info("Multiplexer session started with server {} at {}", util::UuidToString(server),
           connection->conn().RemoteAddr());
  if (session_ctx.Done()) co_return Error{};

  auto executor = co_await asio::this_coro::executor;
  // The closer: the session goes with its context. It starts before the first accept, so that
  // a service that never opens the control stream cannot keep Stop waiting.
  auto closer = [](Context ctx,
                   std::shared_ptr<multiplexer::Session> session) -> asio::awaitable<void> {
    co_await ctx.AsyncWait(kUseTuple);
    session->Close();
  };
  asio::co_spawn(executor, closer(session_ctx, session),
                 log::Detached{"session closer", [session] { session->Close(); }});
  auto first = co_await session->Accept();
  if (!first.stream) {
    if (first.error.code() == multiplexer::Errc::session_shutdown) co_return Error{};
    log.Error("Got error while setting up ping handler: {}", first.error.message());
    co_return first.error;
  }
  // The control stream: its keep-alive handler starts after a delay that the session's end does
  // not cut short.
  std::weak_ptr<Client> weak = self;
  mux::PingHandlerArgs args;
  args.organization_id = options_.OrganizationId;
  args.bridge_name = options_.BridgeName;
  args.server_status_callback = [weak](std::int64_t time, const util::Uuid& uuid,
                                       messages::Status status) {
    if (auto client = weak.lock()) client->handleServerStatus(time, uuid, status);
  };
  args.settings = settings_.ping;
  args.type_ids = type_ids_;
  args.message_notification = [live_session] {
    live_session->last_heard = std::chrono::steady_clock::now().time_since_epoch().count();
  };
  auto control = [](util::ConnPtr stream, std::string label, Context ctx, CancelFunc cancel,
                    mux::PingHandlerArgs args,
                    std::chrono::nanoseconds delay) -> asio::awaitable<void> {
    trace::LiveTask live("control stream", std::move(label), "waiting to start");
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(delay));
    co_await timer.async_wait(kUseTuple);
    live.SetState("keeping alive");
    Error error = co_await mux::PingHandler(stream, ctx, std::move(args));
    if (error) cancel();
  };
  util::ConnPtr control_stream = first.stream;
  if (settings_.wrap_conn) control_stream = settings_.wrap_conn("control stream", control_stream);
  // A control stream that fails ends its session, as an error of its keep-alive does.
  asio::co_spawn(
      executor,
      control(control_stream, "stream " + std::to_string(first.stream->id()), session_ctx,
              session_cancel, std::move(args), settings_.control_stream_delay),
      log::Detached{"control stream", [cancel = session_cancel] { cancel(); }});
  log.Info("Listening for connections on stream");

  for (;;) {
    if (session_ctx.Done() || session->IsClosed()) break;
    auto next = co_await session->Accept();
    if (!next.stream) {
      if (next.error.code() == multiplexer::Errc::session_shutdown) break;
      log.Error("Got error while in main client loop: {}", next.error.message());
      co_return next.error;
    }
    // Counted from here, before the next Accept stops the session's count of it, so that a
    // drain never finds it in neither count. A relay that fails ends its own stream only (its
    // clean-up closes both sides).
    ++relays_;
    asio::co_spawn(executor, HandleOpen(session_ctx, next.stream, server), log::Detached{"relay"});
  }
  co_return Error{};
}

asio::awaitable<util::DialResult> Client::DialLocalProxy(asio::any_io_executor executor) {
  if (options_.UseUnixSocket && !proxySocket_.empty()) {
    asio::local::stream_protocol::socket socket(executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(proxySocket_),
                                              kUseTuple);
    if (ec)
      co_return util::DialResult{nullptr,
                                 Error(ec, "dial unix " + proxySocket_ + ": " + ec.message())};
    co_return util::DialResult{util::MakeUnixConn(std::move(socket)), {}};
  }
  // In the same process, bytes need no trip through the kernel. A proxy that no longer serves
  // refuses the socket dial below, and the relay reports that as usual.
  if (!options_.UseUnixSocket && proxyServer_) {
    if (util::ConnPtr conn = proxyServer_->ConnectInProcess(executor))
      co_return util::DialResult{std::move(conn), {}};
  }
  util::DirectDialer direct;
  co_return co_await direct.Dial(executor, "tcp", proxyHost_);
}

asio::awaitable<void> Client::HandleOpen(Context ctx, std::shared_ptr<multiplexer::Stream> stream,
                                         util::Uuid server) {
  auto self = shared_from_this();
  const log::Logger& log = log::Ctx(ctx);
  const std::int64_t id = NextSessionId();
  metrics::StreamsOpened().Increment();
  // Counted by the accept loop.
  struct InFlight {
    std::atomic<std::size_t>& relays;
    ~InFlight() { --relays; }
  } in_flight{relays_};
  trace::Task task("handle_open");
  trace::LiveTask live("relay", fmt::format("cId={} stream {}", id, stream->id()), "opening");
  state::ClientState* registry = State();
  registry->AddConnection(server, id, stream, util::Now());
  util::ConnPtr proxy;
  // Every way out, an unexpected exception included: leave the registry, then close the stream
  // and the proxy connection.
  struct Cleanup {
    state::ClientState* registry;
    util::Uuid server;
    std::int64_t id;
    std::shared_ptr<multiplexer::Stream> stream;
    util::ConnPtr& proxy;
    ~Cleanup() {
      registry->RemoveConnection(server, id);
      stream->Close();
      if (proxy) proxy->Close();
    }
  } cleanup{registry, server, id, stream, proxy};

  std::optional<state::SessionMetrics> metrics = registry->GetConnectionStats(server, id);
  if (!metrics) {
    log.Warn("Not handling connection {} because the client is no longer connected to server {}",
             id, util::UuidToString(server));
    co_return;
  }
  log.Debug("Handling connection {}", id);
  // Its bytes count towards the process's totals while it relays and after.
  std::uint64_t serial;
  {
    std::lock_guard lock(relayed_mu_);
    serial = ++relay_serial_;
    relaying_.emplace(serial, *metrics);
  }
  struct Counted {
    Client& client;
    std::uint64_t serial;
    ~Counted() {
      std::lock_guard lock(client.relayed_mu_);
      auto it = client.relaying_.find(serial);
      client.relayed_done_.to_app +=
          static_cast<std::uint64_t>(it->second.LocalBytesWritten->load());
      client.relayed_done_.to_service +=
          static_cast<std::uint64_t>(it->second.RemoteBytesWritten->load());
      client.relaying_.erase(it);
    }
  } counted{*this, serial};
  auto executor = co_await asio::this_coro::executor;
  live.SetState("dialing the local proxy");
  // The session's end ends a dial still in progress.
  auto dial = DialLocalProxy(executor);
  auto dialed = co_await (std::move(dial) || ctx.AsyncWait(kUseTuple));
  if (dialed.index() == 1) co_return;
  util::DialResult local = std::get<0>(std::move(dialed));
  if (local.error) {
    metrics::RelayErrors("proxy_dial").Increment();
    log.Warn("Got error trying to connect to local proxy: {}", local.error.message());
    co_return;
  }
  proxy = settings_.wrap_conn ? settings_.wrap_conn("local proxy", local.conn) : local.conn;
  // The end of the session ends the relay even while a copy waits on the local side (an
  // application that stops reading holds the copy towards it in a write that nothing else ends).
  Context::Registration session_end =
      ctx.OnDone([executor, proxy] { asio::post(executor, [proxy] { (void)proxy->Close(); }); });

  // Both directions at once; the relay ends when both have. Should one fail with an exception,
  // the other is cancelled and waited for before the relay ends.
  auto forward = [&]() -> asio::awaitable<void> {
    util::InstrumentedReader reader(*stream, metrics->RemoteBytesRead);
    util::InstrumentedWriter writer(*proxy, metrics->LocalBytesWritten);
    util::CopyResult r = co_await util::Copy(*stream, *proxy, reader, writer, stream_buffers_);
    metrics->TunnelClosed->store(true);
    log.Debug("Wrote {} bytes from mux to proxy (cId={})", r.written, id);
    if (r.error) {
      // A connection this side closed first (the session's end) is no relay error.
      if (r.error.code() != util::ConnErrc::closed) metrics::RelayErrors("to_app").Increment();
      log.Warn("Failed to copy from mux to proxy (cId={}): {}", id, r.error.message());
    }
    // Closed already is fine: the end of the session closes it first.
    if (auto ec = proxy->Close(); ec && ec != util::ConnErrc::closed)
      log.Error("Failed to close proxy connection {}", id);
    live.SetState("waiting for the proxy's side to end");
  };
  auto reverse = [&]() -> asio::awaitable<void> {
    util::InstrumentedReader reader(*proxy, metrics->LocalBytesRead);
    util::InstrumentedWriter writer(*stream, metrics->RemoteBytesWritten);
    util::CopyResult r = co_await util::Copy(*proxy, *stream, reader, writer, proxy_buffers_);
    metrics->ProxyClosed->store(true);
    log.Debug("Wrote {} bytes from proxy to mux (cId={})", r.written, id);
    if (r.error) {
      if (r.error.code() != util::ConnErrc::closed) metrics::RelayErrors("to_service").Increment();
      log.Debug("Failed to copy from proxy to mux (cId={}): {}", id, r.error.message());
    }
    if (auto ec = stream->Close())
      log.Error("Failed to close multiplexer stream {}: {}", id, ec.message());
  };
  live.SetState("relaying");
  co_await util::RunBoth(forward(), reverse());
  log.Info("Finished handling connection {}", id);
}

}  // namespace bridge::client
