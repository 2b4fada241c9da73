// Retention limits of a rotating-file logger, changeable while it runs.
#pragma once

#include <chrono>
#include <cstdint>

#include "scribbet/logger.h"

namespace scribbet {

struct Retention {
  int MaxFiles = 0;                    // rotated files kept besides the current one
  int64_t MaxTotalBytes = 0;           // 0 or negative: no limit
  std::chrono::nanoseconds MaxAge{0};  // 0 or negative: no limit
};

// Sets the limits of a logger writing rotating files (DstFile) and prunes its directory at
// once, in the calling thread. False, with nothing changed, for any other logger.
bool SetRetention(const LoggerPtr& logger, const Retention& retention);

}  // namespace scribbet
