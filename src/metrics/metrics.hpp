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

}  // namespace bridge::metrics
