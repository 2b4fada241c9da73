// The script functions that send mail, SMS and chat messages.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::messaging {

void InstallCommunicationFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::messaging
