// bridge_client: the program's entry and start-up sequence.
#include "cmd/client/options.hpp"
#include "constants/version.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "proxyserver/http_proxy_dialer.hpp"

int main(int argc, char** argv) {
  using namespace bridge;
  // Process initialisation: metrics and the http proxy scheme exist before anything runs.
  metrics::RegisterAll();
  proxyserver::RegisterHttpProxyDialer();
  // The process logger is not configured yet, so this line is always JSON.
  log::Process().Info("Tandrel Bridge version: {}", constants::BridgeVersion);
  config::ClientOptions options = cmd::ParseArgs(argc, argv, nullptr);
  (void)options;
  return 0;
}
