// The script functions on OpenPGP keys, encryption and signatures.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::openpgp {

void InstallOpenPGPFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::openpgp
