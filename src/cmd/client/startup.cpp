#include "cmd/client/startup.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "cmd/client/diagnostics.hpp"
#include "constants/constants.hpp"
#include "constants/version.hpp"
#include "log/detached.hpp"
#include "log/line_queue.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "state/diag.hpp"
#include "util/net/host_info.hpp"
#include "util/net/hostport.hpp"
#include "util/text/text.hpp"

namespace bridge::cmd {

namespace asio = boost::asio;

namespace {

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void Write(const Console& console, const Ending& ending) {
  if (!ending.out.empty()) console.out(ending.out);
  if (!ending.err.empty()) console.err(ending.err);
}

// The outcome that ends the process with `status`.
ParseOutcome Ended(int status) {
  ParseOutcome outcome;
  outcome.exit_status = status;
  return outcome;
}

void Banner() {
  util::LocalAddressInfo info = util::GetLocalAddressInfo();
  std::string text = "|\n";
  text +=
      "| For access to localhost applications, in Tandrel please replace localhost by one of the "
      "following:\n";
  text += "|\n";
  text += "| " + info.hostname + "\n";
  for (const auto& address : info.addresses)
    text += "| " + address + "\n";
  text += "|\n";
  text += "| Example:\n";
  text += "| http://localhost:8080 -> http://" + info.hostname + ":8080\n";
  text += "|\n";
  text += "| For more details please check documentation at:\n";
  text += fmt::format("| {}\n", constants::BridgeGuideUrl);
  text += "|\n";
  log::WriteStdout(text);
}

// Runs `task` on the event loop and waits for its result on this thread; none when it
// ended with an exception, which is logged.
template <typename T>
std::optional<T> RunOnMainTask(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<std::optional<T>> result;
  asio::co_spawn(asio::make_strand(io), std::move(task), [&result](std::exception_ptr e, T value) {
    if (e) {
      log::ReportTaskFailure("main", e);
      result.set_value(std::nullopt);
    } else {
      result.set_value(std::move(value));
    }
  });
  return result.get_future().get();
}

[[noreturn]] void Exit(int status) {
  (void)log::FlushStderr();
  std::fflush(nullptr);
  // Tasks still running end with the process.
  _exit(status);
}

// Ends the process as `signo` would have, so that a shell sees the status it expects (128 + the
// signal's number).
[[noreturn]] void ExitBySignal(int signo) {
  (void)log::FlushStderr();
  std::fflush(nullptr);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
  _exit(128 + signo);
}

// The diagnostics server's address: BRIDGE_DIAGNOSTICS_ADDRESS (an IPv4 or IPv6 address, for
// example 127.0.0.1 to keep it on this machine), else every interface; none, with the reason,
// when the setting is not an address.
std::optional<asio::ip::address> DiagnosticsAddress(std::string& error) {
  const char* text = std::getenv("BRIDGE_DIAGNOSTICS_ADDRESS");
  if (!text || !*text) return asio::ip::address(asio::ip::address_v4::any());
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(text, ec);
  if (ec) {
    error =
        fmt::format("invalid BRIDGE_DIAGNOSTICS_ADDRESS {}: not an IP address", util::Quote(text));
    return std::nullopt;
  }
  return address;
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

void AddSample(prometheus::MetricFamily& family, double value,
               std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric sample;
  sample.label = std::move(labels);
  if (family.type == prometheus::MetricType::Counter) {
    sample.counter.value = value;
  } else {
    sample.gauge.value = value;
  }
  family.metric.push_back(std::move(sample));
}

// The registry's metrics and those that a scrape reads off the client, in Prometheus's text
// format.
std::string RenderMetrics(const client::Client& c) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families = metrics::Registry().Collect();
  auto sessions = Family("bridge_sessions_up", "Multiplexing sessions with a server that are up",
                         MetricType::Gauge);
  AddSample(sessions, static_cast<double>(c.SessionsUp()));
  auto streams =
      Family("bridge_streams_open", "Relayed streams that have not ended", MetricType::Gauge);
  AddSample(streams, static_cast<double>(c.RelaysInFlight()));
  auto bytes = Family("bridge_relay_bytes_total",
                      "Bytes relayed, towards the applications and towards the service",
                      MetricType::Counter);
  const client::Client::RelayedBytes relayed = c.Relayed();
  AddSample(bytes, static_cast<double>(relayed.to_app), {{"direction", "to_app"}});
  AddSample(bytes, static_cast<double>(relayed.to_service), {{"direction", "to_service"}});
  auto ready = Family("bridge_ready", "1 while /readyz answers 200", MetricType::Gauge);
  AddSample(ready, c.Ready().ready ? 1 : 0);
  auto draining =
      Family("bridge_draining", "1 after the first SIGTERM or SIGINT", MetricType::Gauge);
  AddSample(draining, c.Draining() ? 1 : 0);
  auto build = Family("bridge_build_info", "The program's version", MetricType::Gauge);
  AddSample(build, 1, {{"version", std::string(constants::BridgeVersion)}});
  auto dropped =
      Family("bridge_log_records_dropped_total",
             "Log records dropped because standard error was not taking them", MetricType::Counter);
  AddSample(dropped, static_cast<double>(log::DroppedRecords()));
  for (auto* family : {&sessions, &streams, &bytes, &ready, &draining, &build, &dropped})
    families.push_back(std::move(*family));
  return prometheus::TextSerializer().Serialize(families);
}

// The graceful stop after the first signal: drains; waits until each session refuses new
// streams (its server has read the goaway, and the streams it opened before are here) and no
// stream is in flight, or the grace period has passed; stops the client (which removes the
// socket file), lets the sessions write their last frames, then ends the process with
// `status()` (0 unless the bridge had failed).
asio::awaitable<void> DrainThenExit(std::shared_ptr<client::Client> client,
                                    std::chrono::nanoseconds grace, std::function<void()> stop,
                                    std::function<int()> status) {
  using Clock = std::chrono::steady_clock;
  const log::Logger& log = log::Process();
  client->Drain();
  // Longer than a day is as good as a day, and keeps the clock's sum in range.
  grace = std::min<std::chrono::nanoseconds>(grace, std::chrono::hours(24));
  const auto deadline = Clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Sleeps `step`, or until `until`; false once `until` has passed.
  auto nap = [&timer](Clock::duration step, Clock::time_point until) -> asio::awaitable<bool> {
    const auto now = Clock::now();
    if (now >= until) co_return false;
    timer.expires_at(std::min(until, now + step));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  };
  using std::chrono::milliseconds;
  // Streams that a server opened before it read the goaway are taken until the settle time
  // after its answer has passed; a server that does not answer within a few seconds is not
  // waited for any longer.
  const auto fences = std::min(deadline, Clock::now() + std::chrono::seconds(5));
  while (!client->RefusingStreams() && co_await nap(milliseconds(10), fences)) {
  }
  // Nothing in flight twice in a row: a stream the service opened just before it read the
  // goaway may still be on its way.
  for (int idle = 0; idle < 2 && co_await nap(milliseconds(50), deadline);)
    idle = client->StreamsInFlight() == 0 ? idle + 1 : 0;
  if (const std::size_t left = client->StreamsInFlight()) {
    log.Warn("The grace period has passed with {} relays in flight; stopping them", left);
  } else {
    log.Info("No relay is in flight; stopping");
  }
  stop();
  // The ends of the last streams and the final goaway go out before the process ends.
  const auto flushed = Clock::now() + std::chrono::seconds(5);
  while (client->LiveSessions() > 0 && co_await nap(milliseconds(10), flushed)) {
  }
  Exit(status());
}

// A thread of the event loop. Every task contains its own failures; should an exception still
// escape a handler, it is logged and counted and the loop goes on serving everything else.
void RunEventLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log::ReportTaskFailure("event loop", std::current_exception());
    }
  }
}

}  // namespace

Console ProcessConsole() {
  return {[](std::string_view text) { log::WriteStdout(text); },
          [](std::string_view text) { log::WriteStderr(text); }};
}

ParseOutcome HandleCommandLine(const std::vector<std::string>& args, const Console& console,
                               const CheckRunner& check) {
  const Environment env{EnvironmentValue("BRIDGE_TOKEN"),
                        EnvironmentValue("BRIDGE_SHUTDOWN_GRACE")};
  std::variant<Ending, ParsedCommandLine> read = ReadCommandLine(args, env);
  if (const Ending* ending = std::get_if<Ending>(&read)) {
    Write(console, *ending);
    ParseOutcome outcome = Ended(ending->status);
    outcome.version = ending->version;
    return outcome;
  }
  ParsedCommandLine& parsed = std::get<ParsedCommandLine>(read);
  log::Logger logger = log::Process();
  if (parsed.console_format) logger = logger.WithConsoleFormat();
  log::SetProcess(logger.WithLevel(parsed.level));
  log::Process().Info("Log level set to {}", log::LevelName(parsed.level));
  log::Process().Info("Config: {}", config::FormatOptions(parsed.options));
  switch (parsed.next) {
    case ParsedCommandLine::Next::Check:
      if (check) check(parsed.options, parsed.checker_sut_url);
      return Ended(0);
    case ParsedCommandLine::Next::End:
      Write(console, parsed.ending);
      return Ended(parsed.ending.status);
    case ParsedCommandLine::Next::Run:
      break;
  }
  ParseOutcome outcome;
  outcome.options = std::move(parsed.options);
  outcome.options->Args = std::move(parsed.words);
  outcome.run = parsed.run;
  return outcome;
}

CommandLine ParseArgs(int argc, char** argv, const CheckRunner& check, std::string_view version) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = HandleCommandLine(args, ProcessConsole(), check);
  if (outcome.version) log::WriteStdout(std::string(version) + "\n");
  if (!outcome.options) {
    (void)log::FlushStderr();
    std::exit(outcome.exit_status);
  }
  return {std::move(*outcome.options), outcome.run};
}

int DiagnosticsPort() {
  const char* text = std::getenv("BRIDGE_DIAGNOSTICS_PORT");
  if (!text) return 6062;
  int port = util::ParsePort(text);
  return port < 0 ? 6062 : port;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    log::Process().Debug("Raised the limit of open files from {} to {}", before, limit.rlim_cur);
  }
}

void RunBridge(config::ClientOptions options, RunSettings run, util::ProxyDialers proxy_dialers) {
  const log::Logger& log = log::Process();
  std::string address_error;
  std::optional<asio::ip::address> address = DiagnosticsAddress(address_error);
  if (!address) {
    log::WriteStderr(address_error + "\n");
    Exit(2);
  }
  // One event loop thread: a session, its relays, the local proxy's connections and their
  // upstream sockets hand bytes to each other on it without locks, wake-ups between threads
  // or context switches. Measured with the relay bench on two cores, it spends 0.5x the CPU
  // per byte of two threads on one loop, and moves more. Name lookups wait on it without
  // blocking it, so a slow resolver never holds it.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  // The process ends by Exit, never by returning from here.
  std::thread([&io] { RunEventLoop(io); }).detach();
  // Caught from here on; until the client has started there is nothing to clean up.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  const int port = DiagnosticsPort();
  boost::system::error_code bind_error;
  auto diagnostics = DiagnosticsServer::Start(
      io, asio::ip::tcp::endpoint(*address, static_cast<unsigned short>(port)), {}, &bind_error);
  if (options.UseUnixSocket) log.Info("Using unix socket for proxy IPC");
  options.BridgeName = std::string(util::TrimSpace(options.BridgeName));
  if (options.BridgeName.empty()) options.BridgeName = util::AutoBridgeName();

  client::ClientSettings client_settings;
  client_settings.proxy_dialers = std::move(proxy_dialers);
  // Its pages trust loopback peers, and the local proxy dials from this machine.
  if (diagnostics) {
    client_settings.proxy.own_listeners.push_back(
        {"diagnostics server",
         asio::ip::tcp::endpoint(*address, static_cast<unsigned short>(diagnostics->Port()))});
  }
  auto client = client::Client::NewClient(io, options, std::move(client_settings));
  if (util::Error error = client->Start()) {
    log::WriteStderr(error.message() + "\n");
    Exit(2);
  }
  auto stop = [&client, &log] {
    if (util::Error error = client->Stop()) log.Error("Failed to stop client: {}", error.message());
  };
  // The first SIGINT or SIGTERM drains: the servers are told that this bridge takes no new
  // streams, relays in flight may finish within the grace period, then the program stops and
  // ends with 0. A second one ends it at once, as that signal would.
  std::atomic<int> signalled{0};
  // What a drain ends with: 1 once the bridge has failed on its own, as without a signal.
  std::atomic<int> exit_status{0};
  std::function<void(boost::system::error_code, int)> on_signal = [&](boost::system::error_code ec,
                                                                      int signo) {
    if (ec) return;
    const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
    if (signalled.exchange(signo) != 0) {
      log.Info("Received {} again, stopping now", name);
      stop();
      ExitBySignal(signo);
    }
    log.Info(
        "Received {}, draining: no new streams, relays in flight may finish within {}; a "
        "second signal stops at once",
        name, util::FormatDuration(run.shutdown_grace.count()));
    signals.async_wait(on_signal);
    asio::co_spawn(
        io, DrainThenExit(client, run.shutdown_grace, stop, [&] { return exit_status.load(); }),
        log::Detached{"graceful stop", [] { Exit(0); }});
  };
  signals.async_wait(on_signal);

  if (diagnostics) {
    const std::string heading =
        fmt::format("Tandrel Bridge version {}, organization {}, name {}\n\n",
                    constants::BridgeVersion, options.OrganizationId, options.BridgeName);
    std::weak_ptr<client::Client> weak = client;
    diagnostics->SetStats([heading, weak](int& status) {
      auto c = weak.lock();
      state::ClientState* registry = c ? c->State() : nullptr;
      if (!registry) {
        status = 404;
        return heading + "not connected";
      }
      status = 200;
      std::string body = heading;
      state::DumpConnectionState(*registry, [&body](std::string_view line) { body += line; });
      return body;
    });
    // Answered at all, the event loop serves.
    diagnostics->SetPage("/healthz", [](int& status) {
      status = 200;
      return std::string("ok\n");
    });
    diagnostics->SetPage("/readyz", [weak](int& status) {
      auto c = weak.lock();
      client::Client::Readiness readiness = c ? c->Ready() : client::Client::Readiness{};
      status = readiness.ready ? 200 : 503;
      return readiness.reason + "\n";
    });
    diagnostics->SetPage(
        "/metrics",
        [weak](int& status) {
          auto c = weak.lock();
          status = c ? 200 : 503;
          return c ? RenderMetrics(*c) : std::string("stopping\n");
        },
        "text/plain; version=0.0.4; charset=utf-8");
  }
  // The port bound, which the system picks when 0 was asked for.
  log.Info("Diagnostics served at http://localhost:{}/stats",
           diagnostics ? diagnostics->Port() : port);
  if (!diagnostics) {
    log.Warn("The diagnostics server could not listen on {}: {}; its pages are not served",
             util::JoinHostPort(address->to_string(), std::to_string(port)), bind_error.message());
  }
  Banner();

  // A signal's drain ends the process itself; until then the main task waits.
  auto finish = [&](int status) {
    exit_status.store(status);
    if (signalled.load() == 0) stop();
    while (signalled.load() != 0)
      ::pause();
    Exit(status);
  };
  std::optional<util::Error> error = RunOnMainTask(io, client->ManageConnection());
  if (!error || *error) {
    // A drain ends the connection manager as cancelled; any other end is a failure.
    const bool drained =
        error && error->code() == asio::error::operation_aborted && signalled.load() != 0;
    if (error && !drained) log.Error("The bridge is not connected: {}", error->message());
    finish(drained ? 0 : 1);
  }
  RunOnMainTask(io, [](std::shared_ptr<client::Client> c) -> asio::awaitable<bool> {
    co_await c->WaitForShutdown();
    co_return true;
  }(client));
  finish(0);
  Exit(0);
}

}  // namespace bridge::cmd
