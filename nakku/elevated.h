// Whether the current process runs with elevated rights.
#pragma once

#include "base/error.h"

namespace nakku {

// True when the process runs with administrative rights; on this platform, when its
// effective user id is 0.
base::Result<bool> isElevated();

}  // namespace nakku
