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

// ASCII-only forms, for protocol text (header names, keywords, schemes, hex digits) where only
// A-Z and a-z fold and every other byte, UTF-8 included, stays as it is.

// The bytes std::isspace accepts in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

[[nodiscard]] std::string AsciiLower(std::string_view s);
[[nodiscard]] std::string AsciiUpper(std::string_view s);

// True when a and b are the same bytes but for the case of ASCII letters.
[[nodiscard]] bool AsciiEqualFold(std::string_view a, std::string_view b);

// True when word stands somewhere in text, ASCII letters compared without case.
[[nodiscard]] bool AsciiContainsFold(std::string_view text, std::string_view word);

// s without the leading and trailing bytes that are in chars (ASCII white space unless told).
[[nodiscard]] std::string_view TrimAscii(std::string_view s, std::string_view chars = kAsciiSpace);

// s without the trailing bytes that are in chars.
[[nodiscard]] std::string_view TrimAsciiRight(std::string_view s, std::string_view chars = kAsciiSpace);

}  // namespace nakku
