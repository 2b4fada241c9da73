// The service's job metrics (namespace "dorvik", no labels) and the increment functions the
// job pool, the runner and the engine hooks call. Until Init has run every increment function
// does nothing, so the short commands, which never call Init, pay nothing and fail nothing.
#pragma once

#include "movrit/metrics/registry.h"

namespace movrit::metrics {

inline constexpr std::string_view kNamespace = "dorvik";

// Registers the two gauges and the seven counters in the default registry. Later calls do
// nothing (the metrics are registered once per process).
void Init();

void IncScriptsRun();
void IncJobsDone();
void IncJobsCrashed();
void IncJobsQueued();
void DecJobsQueued();
void IncJobsRunning();
void DecJobsRunning();

}  // namespace movrit::metrics
