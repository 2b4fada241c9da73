#include "kavel/kavel/match.h"

#include "nakku/glob.h"

namespace kavel {

// Virtual paths use the slash-path rules of the utility library, with "\" as escape.
const base::Error& ErrBadPattern = nakku::ErrBadPattern;

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  return nakku::MatchPattern(pattern, name, /*backslash_escapes=*/true);
}

bool HasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }
bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace kavel
