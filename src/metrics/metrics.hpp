// The five internal metrics, held in the process-wide registry (in memory only).
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace bridge::metrics {

// Creates and registers all five; called once at process start (later calls do nothing).
void RegisterAll();

prometheus::Registry& Registry();
prometheus::Histogram& MuxSendWaitSeconds();
prometheus::Histogram& MuxSendDurationSeconds();
prometheus::Counter& MuxConnectionFailedDeserialisations();
// Labels organization_id and bridge_name.
prometheus::Family<prometheus::Gauge>& ClientLatencyMs();
prometheus::Histogram& RegistryAddTimeSeconds();

// What an operator alerts on, served at /metrics beside the five (counts and gauges that only a
// scrape can know, such as open streams or relayed bytes, are added by the server itself).
// Connection attempts to the bridge endpoint, and failed ones by reason: "refused", "tls",
// "auth", "timeout" or "other".
prometheus::Counter& ConnectionAttempts();
prometheus::Counter& ConnectionFailures(const char* reason);
// Managers started because every connected server announced that it is shutting down.
prometheus::Counter& Failovers();
prometheus::Counter& StreamsOpened();
// Relays that ended on an error: "proxy_dial", "to_app", "to_service".
prometheus::Counter& RelayErrors(const char* kind);
// Answers of the local proxy by status class ("2xx", ...); a tunnel counts its 200 or 502.
void CountProxyAnswer(int status);
// Connections to applications (or the application proxy) that could not be opened.
prometheus::Counter& AppDialFailures();
// The latency that the last Pong of a control stream showed.
prometheus::Gauge& ControlLatencySeconds();

}  // namespace bridge::metrics
