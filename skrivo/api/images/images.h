// The script functions on JPEG and PNG images.
#pragma once

#include "skrivo/host/host_types.h"

namespace skrivo::api::images {

void InstallImageFuncs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::images
