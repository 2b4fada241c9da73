// Run, RunAsync and RunCapture: child processes of the run.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::processes {

void InstallProcessFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::processes
