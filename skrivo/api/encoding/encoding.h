// The script functions on encodings, digests, CSV, XML, dates and TCP reachability.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::encoding {

void InstallEncodingFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::encoding
