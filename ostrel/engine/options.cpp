#include "ostrel/engine/options.h"

#include <utility>

namespace ostrel::engine {

Options DefaultOptions() { return Options{}; }

Option WithLogger(EngineLogPtr logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}

}  // namespace ostrel::engine
