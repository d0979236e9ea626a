// bridge_client: the program's entry and start-up sequence.
#include <unistd.h>

#include "client_check/checker.hpp"
#include "cmd/client/options.hpp"
#include "constants/version.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "proxyserver/http_proxy_dialer.hpp"
#include "proxyserver/proxy.hpp"

namespace {

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bridge;
  // Process initialisation: metrics and the http proxy scheme exist before anything runs.
  metrics::RegisterAll();
  proxyserver::RegisterHttpProxyDialer();
  // The process logger is not configured yet, so this line is always JSON.
  log::Process().Info("Tandrel Bridge version: {}", constants::BridgeVersion);
  config::ClientOptions options =
      cmd::ParseArgs(argc, argv, [](const config::ClientOptions& o, const std::string& sut_url) {
        client_check::CheckConnectivity(o, sut_url, WriteStdout);
      });
  // Bypass expressions are compiled before anything is served; one that does not compile
  // stops the start.
  if (util::Error error = proxyserver::ValidateBypass(options.BypassProxyHosts)) {
    std::string line = error.message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }
  return 0;
}
