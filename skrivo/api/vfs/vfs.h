// The VirtualFS constructors and the constants of the file-system bridge.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::vfs {

void InstallKavelFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::vfs
