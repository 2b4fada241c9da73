// Hooks for tests of code that logs to files.
#pragma once

#include "scribbet/logger.h"

namespace scribbet {

// Waits until the background work started so far by a file logger (symbolic link, listing,
// retention cleaning and compression) has finished.
void WaitBackgroundForTesting(const LoggerPtr& logger);
// Lines and flush markers put into the queue of the logger's current destination so far.
uint64_t EnqueuedForTesting(const LoggerPtr& logger);

}  // namespace scribbet
