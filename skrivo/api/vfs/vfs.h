// The VirtualFS constructors and the constants of the file-system bridge.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallKavelFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
