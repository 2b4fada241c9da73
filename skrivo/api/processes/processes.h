// Run, RunAsync and RunCapture: child processes of the run.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallProcessFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
