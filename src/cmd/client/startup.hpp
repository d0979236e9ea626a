// The start-up sequence: the command line's effects on the process (environment, logger,
// console, exit), then the diagnostics server, the client, the banner and the first connection
// manager, to the process's exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/options.hpp"
#include "config/client_options.hpp"
#include "util/net/dialer.hpp"

namespace bridge::cmd {

// Where the command line's texts go: standard output and standard error.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
Console ProcessConsole();

// Runs the connectivity check for the `check` command.
using CheckRunner =
    std::function<void(const config::ClientOptions& options, const std::string& sut_url)>;

struct ParseOutcome {
  // Present when the program goes on; otherwise the process ends with exit_status.
  std::optional<config::ClientOptions> options;
  int exit_status = 0;
  RunSettings run;
  // --version: the caller prints the version (exit_status 0).
  bool version = false;
};

struct CommandLine {
  config::ClientOptions options;
  RunSettings run;
};

// Reads the command line with BRIDGE_TOKEN and BRIDGE_SHUTDOWN_GRACE from the process's
// environment, sets the process logger's level and format and logs them and the options, writes
// what the command line asks for and runs `check` for the check command: every step of ParseArgs
// except ending the process. `args` excludes the program name.
ParseOutcome HandleCommandLine(const std::vector<std::string>& args, const Console& console,
                               const CheckRunner& check);

// Reads the process's command line; ends the process when the command line says so (after
// printing `version` for --version).
CommandLine ParseArgs(int argc, char** argv, const CheckRunner& check, std::string_view version);

// The diagnostics server's port: BRIDGE_DIAGNOSTICS_PORT when set to a port number, else 6062
// (so that tests running side by side need not share one).
int DiagnosticsPort();

// Raises the soft limit of open descriptors to the hard limit: every relayed stream costs about
// three, so the usual 1024 would cap the bridge near 340.
void RaiseDescriptorLimit();

// Runs the bridge until the first connection manager returns, or a signal's graceful stop has
// ended; the exit status.
[[noreturn]] void RunBridge(config::ClientOptions options, RunSettings run,
                            util::ProxyDialers proxy_dialers);

}  // namespace bridge::cmd
