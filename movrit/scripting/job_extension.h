// The job extension: the globals every script run of the service gets (JobID, the halt
// functions, Params/Param and the watcher event words).
#pragma once

#include <string_view>
#include <vector>

#include "movrit/cfg/scripts.h"
#include "movrit/scripting/halt.h"
#include "skrivo/engine.h"

namespace movrit::scripting {

using Parameter = cfg::Parameter;

// Registers the job's halt signal in halts now (unfired, replacing an earlier one) and returns
// the function that installs the globals into a run's interpreter. halts must outlive the run.
[[nodiscard]] skrivo::ExtensionFn JobExtension(HaltRegistry& halts, std::string_view job_id,
                                               std::vector<Parameter> params);
// The same with a signal registered by the caller.
[[nodiscard]] skrivo::ExtensionFn JobExtension(const HaltRegistry& halts, std::string_view job_id,
                                               std::vector<Parameter> params, HaltEntryPtr signal);

}  // namespace movrit::scripting
