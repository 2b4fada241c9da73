// Name patterns over one path element: "*" any run of characters other than "/", "?" one such
// character, "[...]" a class of characters and ranges ("^" right after "[" negates), "\" escapes
// the next character.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kavel {

extern const base::Error& ErrBadPattern;  // "syntax error in pattern" (nakku's)

// Whether name matches the whole pattern; ErrBadPattern for a malformed pattern (checked whole,
// also when the name already fails to match).
base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// True when the text holds "*", "?" or "[".
bool HasGlobMeta(std::string_view s);
// True when the text holds "*" or "?".
bool HasWildcard(std::string_view s);

}  // namespace kavel
