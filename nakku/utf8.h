// Small UTF-8 helpers for the text functions of this package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nakku {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length; 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);

// Appends cp encoded as UTF-8.
void AppendRune(std::string& out, char32_t cp);

// bytes with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view bytes);

// True for the Unicode White_Space characters.
bool IsUnicodeSpace(char32_t cp);

// The Unicode lower-case mapping of a UTF-8 text; bytes that are not valid UTF-8 stay as they are.
std::string ToLower(std::string_view s);

// s without its leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True when a and b are equal under simple Unicode case folding (each character compared by
// the lower case of its upper case, so "ſ" matches "s" and "K" (Kelvin) matches "k"). Bytes that
// are not valid UTF-8 compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace nakku
