// Construction options of the local back-ends (the local and the encrypted local file system
// take the same list): small functions applied in order over the record under construction;
// a later option of a kind overrides an earlier one.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kavel/kavel/log.h"
#include "kavel/kavel/permissions.h"

namespace kavel {

struct Options {
  std::string name;               // service name; the back-end sets its default before the options run
  std::string root;               // as passed; the back-end cleans it and makes it absolute
  PermissionCheckerPtr perms;     // none: the back-end installs its default
  LogCB log_cb;                   // none: nothing is logged
};

using Option = std::function<void(Options&)>;

Option WithName(std::string name);
Option WithRoot(std::string root);
Option WithPermissionChecker(PermissionCheckerPtr checker);
Option WithLogCallback(LogCB cb);

// Runs the options in order over opts.
void ApplyOptions(Options& opts, std::span<const Option> options);

}  // namespace kavel
