// Name patterns and glob expansion over local (POSIX) paths.
//
// A pattern matches one whole path element, case-sensitively: "*" any run of characters
// other than "/", "?" one such character, "[...]" one character of a class of single
// characters and ranges ("^" right after "[" negates it). A malformed pattern is an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nakku {

// "syntax error in pattern"
extern const base::Error ErrBadPattern;

// Whether name matches pattern. With backslash_escapes a "\" takes the next character
// literally (virtual paths); without it "\" is an ordinary character (local paths).
base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name,
                                bool backslash_escapes = false);

// True when the text holds a character that makes it a pattern ("*", "?" or "[").
bool HasGlobMeta(std::string_view path);

// The local paths matching pattern ("/" separator, no escape character), produced folder by
// folder in sorted order. Folders that cannot be read are skipped; a malformed pattern fails
// with ErrBadPattern; no match gives an empty list.
base::Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace nakku
