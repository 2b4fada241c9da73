// The HttpCli constructor.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::http {

void InstallHTTPCli(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::http
