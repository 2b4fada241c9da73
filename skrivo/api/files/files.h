// The script functions on local files and folders.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::files {

void InstallFileSystemFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::files
