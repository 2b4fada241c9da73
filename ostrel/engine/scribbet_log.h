// The engine's log seam over the program's Scribbet logger.
#pragma once

#include "ostrel/engine/log.h"
#include "scribbet/logger.h"

namespace ostrel::engine {

// Entries go to logger with their service, function, tag, error and comment.
EngineLogPtr NewScribbetLog(scribbet::LoggerPtr logger);

}  // namespace ostrel::engine
