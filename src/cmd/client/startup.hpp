// The start-up sequence after the options are read: the diagnostics server, the client, the
// banner and the first connection manager, to the process's exit status.
#pragma once

#include "cmd/client/options.hpp"
#include "config/client_options.hpp"

namespace bridge::cmd {

// The diagnostics server's port: BRIDGE_DIAGNOSTICS_PORT when set to a port number, else 6062
// (so that tests running side by side need not share one).
int DiagnosticsPort();

// Raises the soft limit of open descriptors to the hard limit: every relayed stream costs about
// three, so the usual 1024 would cap the bridge near 340.
void RaiseDescriptorLimit();

// Runs the bridge until the first connection manager returns, or a signal's graceful stop has
// ended; the exit status.
[[noreturn]] void RunBridge(config::ClientOptions options, RunSettings run);

}  // namespace bridge::cmd
