#include "cmd/client/startup.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "client/client.hpp"
#include "cmd/client/diagnostics.hpp"
#include "constants/constants.hpp"
#include "constants/version.hpp"
#include "log/detached.hpp"
#include "log/logger.hpp"
#include "state/diag.hpp"
#include "util/net/host_info.hpp"
#include "util/net/hostport.hpp"
#include "util/text/output.hpp"

namespace bridge::cmd {

namespace asio = boost::asio;

namespace {

std::string TrimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return std::string(s);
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
  (void)util::WriteAll(STDOUT_FILENO, text);
}

// Runs `task` on the io_context's threads and waits for its result on this thread; none when it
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
  std::fflush(nullptr);
  // Tasks still running end with the process.
  _exit(status);
}

// Ends the process as `signo` would have, so that a shell sees the status it expects (128 + the
// signal's number).
[[noreturn]] void ExitBySignal(int signo) {
  std::fflush(nullptr);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
  _exit(128 + signo);
}

// Ends with `status`, or as the signal would when one is being handled.
[[noreturn]] void End(const std::atomic<int>& signalled, int status) {
  if (int signo = signalled.load()) ExitBySignal(signo);
  Exit(status);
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

void RunBridge(config::ClientOptions options) {
  const log::Logger& log = log::Process();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (unsigned i = 0; i < count; ++i)
    threads.emplace_back([&io] { RunEventLoop(io); });
  // Caught from here on; until the client has started there is nothing to clean up.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  const int port = DiagnosticsPort();
  auto diagnostics = DiagnosticsServer::Start(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)));
  if (options.UseUnixSocket) log.Info("Using unix socket for proxy IPC");
  options.BridgeName = TrimSpace(options.BridgeName);
  if (options.BridgeName.empty()) options.BridgeName = util::AutoBridgeName();

  auto client = client::Client::NewClient(io, options);
  if (util::Error error = client->Start()) {
    (void)util::WriteAll(STDERR_FILENO, error.message() + "\n");
    Exit(2);
  }
  auto stop = [&client, &log] {
    if (util::Error error = client->Stop()) log.Error("Failed to stop client: {}", error.message());
  };
  // SIGINT and SIGTERM stop the client, which removes the proxy's socket file, and end the
  // process as the signal would.
  // The stop that a signal causes may end the main task too: whichever thread ends the process
  // then, it ends as the signal would.
  std::atomic<int> signalled{0};
  signals.async_wait([&stop, &log, &signalled](boost::system::error_code ec, int signo) {
    if (ec) return;
    log.Info("Received {}, stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
    signalled.store(signo);
    stop();
    ExitBySignal(signo);
  });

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
  }
  log.Info("Diagnostics served at http://localhost:{}/stats", port);
  Banner();

  std::optional<util::Error> error = RunOnMainTask(io, client->ManageConnection());
  if (!error || *error) {
    if (error) log.Error("The bridge is not connected: {}", error->message());
    stop();
    End(signalled, 1);
  }
  RunOnMainTask(io, [](std::shared_ptr<client::Client> c) -> asio::awaitable<bool> {
    co_await c->WaitForShutdown();
    co_return true;
  }(client));
  stop();
  End(signalled, 0);
}

}  // namespace bridge::cmd
