/*
 * Builds the default settings and the option functions that set their logger.
 */
#include "ostrel/engine/options.h"

#include <utility>

#include "ostrel/engine/scribbet_log.h"

namespace ostrel::engine {

Options DefaultOptions() { return Options{}; }

Option WithLogger(scribbet::LoggerPtr logger) {
  // Wrapping null would make Logger look present, so it is cleared instead.
  if (!logger) return [](Options& o) { o.Logger = nullptr; };
  return WithLogger(NewScribbetLog(std::move(logger)));
}

Option WithLogger(EngineLogPtr logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}

}  // namespace ostrel::engine
