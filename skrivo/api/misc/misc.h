// Exit, dates, padding, Sleep and identifiers.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::misc {

void InstallMiscellaneousFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::misc
