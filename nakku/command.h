// Running a child program with a time limit and collecting what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace nakku {

struct CommandOutcome {
  std::string out;      // the child's standard output
  int exit_code = -1;   // its exit code; -1 when it never started or a signal ended it
  base::Error err;      // failure to start, the time limit, a signal, or a non-zero exit code
};

// Runs program (a path) with args and waits for its end, at most limit: the working folder is
// the folder of program, the environment ours, standard input empty and standard error
// discarded. At the limit the child's whole process group is killed. `hide` asks for a hidden
// window where a platform has windows; here every child is without one.
[[nodiscard]] CommandOutcome ExecuteCommandEx(std::chrono::nanoseconds limit, bool hide, const std::string& program,
                                              const std::vector<std::string>& args);

}  // namespace nakku
