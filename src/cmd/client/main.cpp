// bridge_client: the program's entry and start-up sequence.
#include <malloc.h>
#include <signal.h>

#include "client_check/checker.hpp"
#include "cmd/client/options.hpp"
#include "cmd/client/startup.hpp"
#include "constants/version.hpp"
#include "log/line_queue.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "proxyserver/proxy.hpp"
#include "util/net/http_connect_dialer.hpp"

int main(int argc, char** argv) {
  using namespace bridge;
  // Stream buffers (up to a window, 256 KiB) come from the system and go back to it when freed:
  // glibc would otherwise raise this threshold after the first such free, and a burst of busy
  // tunnels would leave its memory behind in a fragmented heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A reader of standard output or error that goes away (a log pipe, a closed terminal) must
  // not end the relays: such a write fails instead, and the record is lost. Sockets never
  // raise the signal (they send with MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  // Process initialisation: metrics and the http proxy scheme exist before anything runs.
  metrics::RegisterAll();
  util::ProxyDialers proxy_dialers;
  util::http_connect::RegisterHttpProxyDialer(proxy_dialers);
  // The process logger is not configured yet, so this line is always JSON.
  log::Process().Info("Tandrel Bridge version: {}", constants::BridgeVersion);
  cmd::CommandLine command_line = cmd::ParseArgs(
      argc, argv,
      [](const config::ClientOptions& o, const std::string& sut_url) {
        client_check::CheckConnectivity(o, sut_url,
                                        [](std::string_view text) { log::WriteStdout(text); });
      },
      constants::BridgeVersion);
  config::ClientOptions& options = command_line.options;
  // Bypass expressions are compiled before anything is served; one that does not compile
  // stops the start.
  if (util::Error error = proxyserver::ValidateBypass(options.BypassProxyHosts)) {
    log::WriteStderr(error.message() + "\n");
    (void)log::FlushStderr();
    return 2;
  }
  cmd::RaiseDescriptorLimit();
  cmd::RunBridge(std::move(options), command_line.run, std::move(proxy_dialers));
}
