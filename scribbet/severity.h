// Log severities: a logger's threshold and every entry's level. Also the first argument of the
// virtual file systems' log callback.
#pragma once

namespace scribbet {

enum Severity : int {
  SeverityNone = 0,
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarn = 4,
  SeverityError = 5,
};

}  // namespace scribbet
