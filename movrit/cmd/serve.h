// The service logger of "movrit serve".
#pragma once

#include <string>

#include "base/error.h"
#include "scribbet/logger.h"

namespace movrit::cmd {

// Trace level, rotating JSON-lines files in dir (10 files of 10 MiB, gzip, local time, daily).
// Lines queue in memory for the writer instead of waiting for it one by one, so request
// threads do not take turns at the log.
base::Result<scribbet::LoggerPtr> ServeLogger(const std::string& dir);

}  // namespace movrit::cmd
