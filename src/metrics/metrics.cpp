/*
 * Keeps the Prometheus metrics of the process together with the registry that owns them. One
 * Metrics object, built on the first call of All(), registers everything in its member
 * initialisers, and the public functions return references into it. Metrics without labels exist
 * from that moment, while the labelled ones are held as families whose series appear when a label
 * value is first used. RegisterAll forces the building early, but any other function here would
 * trigger it as well.
 */
#include "metrics/metrics.hpp"

#include <memory>

namespace bridge::metrics {
namespace {

// Returns `count` upper bucket bounds, each twice the last: (0.01, 20) runs from 0.01 to 0.01 *
// 2^19 = 5242.88, and (1, 32) from 1 to 2^31. Histogram bounds have to rise, so `first` must be
// positive. Larger observations land in the histogram's own infinity bucket.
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
  // Must stay the first member: members are initialised in the order of declaration, and all the
  // others register with `*registry`. The registry owns the families and these own their metrics,
  // so the references below hold as long as this pointer does.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Histogram& send_wait = prometheus::BuildHistogram()
                                         .Name("quarn_mux_send_wait_seconds")
                                         .Help("Time taken to obtain lock to send a packet")
                                         .Register(*registry)
                                         .Add({}, Doubling(0.01, 20));
  prometheus::Histogram& send_duration = prometheus::BuildHistogram()
                                             .Name("quarn_mux_send_duration_seconds")
                                             .Help("Time taken to send data after acquiring lock")
                                             .Register(*registry)
                                             .Add({}, Doubling(0.01, 20));
  prometheus::Counter& failed_deserialisations =
      prometheus::BuildCounter()
          .Name("quarn_mux_connection_failed_deserilisations_total")
          .Help(
              "Total number of messages that could not be correctly read from the multiplexed "
              "connection from the client")
          .Register(*registry)
          .Add({});
  // Kept as a family, because the label values are known only to the caller, who adds the series
  // and sets it.
  prometheus::Family<prometheus::Gauge>& latency =
      prometheus::BuildGauge()
          .Name("quarn_client_latency_ms")
          .Help("Total bytes sent to a browser, including connections in progress")
          .Register(*registry);
  prometheus::Histogram& registry_add = prometheus::BuildHistogram()
                                            .Name("quarn_registry_add_time_seconds")
                                            .Help("Time taken to add a connection to the registry")
                                            .Register(*registry)
                                            .Add({}, Doubling(1, 32));

  // `Add({})` creates the single unlabelled series at once, so a scrape shows it at 0 before the
  // first event.
  prometheus::Counter& attempts = prometheus::BuildCounter()
                                      .Name("bridge_connection_attempts_total")
                                      .Help("Connection attempts to the bridge endpoint")
                                      .Register(*registry)
                                      .Add({});
  // No series exists until ConnectionFailures names a reason, so a reason that has not yet
  // occurred is absent from a scrape rather than 0.
  prometheus::Family<prometheus::Counter>& failures =
      prometheus::BuildCounter()
          .Name("bridge_connection_failures_total")
          .Help("Failed connection attempts by reason (refused, tls, auth, timeout, other)")
          .Register(*registry);
  prometheus::Counter& failovers =
      prometheus::BuildCounter()
          .Name("bridge_failovers_total")
          .Help("Searches for another server after every connected one announced its shutdown")
          .Register(*registry)
          .Add({});
  prometheus::Counter& streams_opened = prometheus::BuildCounter()
                                            .Name("bridge_streams_opened_total")
                                            .Help("Streams that the service opened and relayed")
                                            .Register(*registry)
                                            .Add({});
  prometheus::Family<prometheus::Counter>& relay_errors =
      prometheus::BuildCounter()
          .Name("bridge_relay_errors_total")
          .Help("Relays that ended on an error, by kind (proxy_dial, to_app, to_service)")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& proxy_answers =
      prometheus::BuildCounter()
          .Name("bridge_proxy_requests_total")
          .Help("Requests of the local proxy by the status class of their answer")
          .Register(*registry);
  prometheus::Counter& app_dial_failures =
      prometheus::BuildCounter()
          .Name("bridge_app_dial_failures_total")
          .Help("Connections to applications or the application proxy that failed")
          .Register(*registry)
          .Add({});
  prometheus::Gauge& control_latency =
      prometheus::BuildGauge()
          .Name("bridge_control_latency_seconds")
          .Help("Latency that the last Pong on a control stream showed")
          .Register(*registry)
          .Add({});
};

// The language guarantees that a local static is built once even if several threads arrive
// together; the others wait. It is destroyed at process exit, so no thread may use a returned
// reference after that.
Metrics& All() {
  static Metrics metrics;
  return metrics;
}

}  // namespace

void RegisterAll() {
  (void)All();
}
// Going through All() means that the metrics are already registered when a caller gets the
// registry to scrape it.
prometheus::Registry& Registry() {
  return *All().registry;
}
prometheus::Histogram& MuxSendWaitSeconds() {
  return All().send_wait;
}
prometheus::Histogram& MuxSendDurationSeconds() {
  return All().send_duration;
}
prometheus::Counter& MuxConnectionFailedDeserialisations() {
  return All().failed_deserialisations;
}
prometheus::Family<prometheus::Gauge>& ClientLatencyMs() {
  return All().latency;
}
prometheus::Histogram& RegistryAddTimeSeconds() {
  return All().registry_add;
}
prometheus::Counter& ConnectionAttempts() {
  return All().attempts;
}
// Add returns the existing series when the labels are already known, so repeated calls count on
// the same counter. Each new string creates a further series that stays in the family; pass one of
// a small fixed set, and never null, since it becomes a std::string.
prometheus::Counter& ConnectionFailures(const char* reason) {
  return All().failures.Add({{"reason", reason}});
}
prometheus::Counter& Failovers() {
  return All().failovers;
}
prometheus::Counter& StreamsOpened() {
  return All().streams_opened;
}
prometheus::Counter& RelayErrors(const char* kind) {
  return All().relay_errors.Add({{"kind", kind}});
}
void CountProxyAnswer(int status) {
  static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // 204 gives 204 / 100 - 1 = 1, which is "2xx", and 502 gives 4, which is "5xx". Statuses under
  // 100 give a negative index and those from 600 up give 5 or more; neither is counted.
  const int index = status / 100 - 1;
  if (index < 0 || index > 4) return;
  All().proxy_answers.Add({{"code", kClasses[index]}}).Increment();
}
prometheus::Counter& AppDialFailures() {
  return All().app_dial_failures;
}
prometheus::Gauge& ControlLatencySeconds() {
  return All().control_latency;
}

}  // namespace bridge::metrics
