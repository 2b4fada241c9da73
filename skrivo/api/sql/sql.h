// The SqlCli constructor.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::sql {

void InstallSQLCli(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::sql
