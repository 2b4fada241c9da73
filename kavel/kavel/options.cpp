/*
 * Builds each option as a closure that owns its value and stores it in Options when ApplyOptions
 * runs it.
 */
#include "kavel/kavel/options.h"

namespace kavel {

Option WithName(std::string name) {
  // Assigns a copy, so the same Option can be applied to several records.
  return [name = std::move(name)](Options& o) { o.name = name; };
}

Option WithRoot(std::string root) {
  return [root = std::move(root)](Options& o) { o.root = root; };
}

Option WithPermissionChecker(PermissionCheckerPtr checker) {
  return [checker = std::move(checker)](Options& o) { o.perms = checker; };
}

Option WithLogCallback(LogCB cb) {
  return [cb = std::move(cb)](Options& o) { o.log_cb = cb; };
}

void ApplyOptions(Options& opts, std::span<const Option> options) {
  for (const Option& opt : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (opt) opt(opts);
  }
}

}  // namespace kavel
