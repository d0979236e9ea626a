#include "metrics/metrics.hpp"

#include <memory>

namespace bridge::metrics {
namespace {

prometheus::Histogram::BucketBoundaries Doubling(double first, int count) {
  prometheus::Histogram::BucketBoundaries bounds;
  double bound = first;
  for (int i = 0; i < count; ++i) {
    bounds.push_back(bound);
    bound *= 2;
  }
  return bounds;
}

struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Histogram& send_wait =
      prometheus::BuildHistogram()
          .Name("quarn_mux_send_wait_seconds")
          .Help("Time taken to obtain lock to send a packet")
          .Register(*registry)
          .Add({}, Doubling(0.01, 20));
  prometheus::Histogram& send_duration =
      prometheus::BuildHistogram()
          .Name("quarn_mux_send_duration_seconds")
          .Help("Time taken to send data after acquiring lock")
          .Register(*registry)
          .Add({}, Doubling(0.01, 20));
  prometheus::Counter& failed_deserialisations =
      prometheus::BuildCounter()
          .Name("quarn_mux_connection_failed_deserilisations_total")
          .Help("Total number of messages that could not be correctly read from the multiplexed "
                "connection from the client")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Gauge>& latency =
      prometheus::BuildGauge()
          .Name("quarn_client_latency_ms")
          .Help("Total bytes sent to a browser, including connections in progress")
          .Register(*registry);
  prometheus::Histogram& registry_add =
      prometheus::BuildHistogram()
          .Name("quarn_registry_add_time_seconds")
          .Help("Time taken to add a connection to the registry")
          .Register(*registry)
          .Add({}, Doubling(1, 32));
};

Metrics& All() {
  static Metrics metrics;
  return metrics;
}

}  // namespace

void RegisterAll() { (void)All(); }
prometheus::Registry& Registry() { return *All().registry; }
prometheus::Histogram& MuxSendWaitSeconds() { return All().send_wait; }
prometheus::Histogram& MuxSendDurationSeconds() { return All().send_duration; }
prometheus::Counter& MuxConnectionFailedDeserialisations() { return All().failed_deserialisations; }
prometheus::Family<prometheus::Gauge>& ClientLatencyMs() { return All().latency; }
prometheus::Histogram& RegistryAddTimeSeconds() { return All().registry_add; }

}  // namespace bridge::metrics
