// The families of script functions every run's global scope holds, in the order they are
// installed.
#pragma once

#include <span>

#include "skrivo/host/run_config.h"

namespace skrivo {

[[nodiscard]] std::span<const FamilyInstaller> StandardFamilies();

}  // namespace skrivo
