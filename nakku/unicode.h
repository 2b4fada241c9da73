// Unicode normalisation and character categories (ICU), for text that people type and that is
// compared or shown later: passwords, file names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku {

// The NFKC form of a UTF-8 text (compatibility characters such as full-width letters,
// ligatures and the no-break space become their plain forms; a letter and its combining marks
// become one character where Unicode has it). Fails on bytes that are not valid UTF-8.
[[nodiscard]] base::Result<std::string> NormalizeNFKC(std::string_view text);

// True for the characters of the Unicode general categories Cc (controls) and Cf (format
// characters: zero-width spaces and joiners, bidirectional marks and overrides, the byte-order
// mark, the soft hyphen).
[[nodiscard]] bool IsControlOrFormat(char32_t cp);

// True for the characters of the Unicode general categories Mn, Mc and Me (marks: combining
// accents and other signs that join the character before them rather than stand alone).
[[nodiscard]] bool IsMark(char32_t cp);

}  // namespace nakku
