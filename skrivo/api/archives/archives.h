// Zip and gzip archives.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::archives {

void InstallArchiveFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::archives
