// The system's one text form for JSON strings and numbers, shared by log lines, encoded
// records and REST bodies, so that stored and logged bytes agree everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Appends s as a JSON string with its quotes. Quote, backslash and control characters are
// escaped (\b \f \n \r \t, others as \u00XX); invalid UTF-8 becomes U+FFFD. With escape_html,
// <, > and & are written as \u003c, \u003e and \u0026, and U+2028/U+2029 as \u2028/\u2029.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

// Appends encoded JSON text (a whole document, or a string with its quotes and escapes) with <,
// > and & and U+2028/U+2029 escaped as AppendJSONString writes them with escape_html; every
// other byte is kept.
void AppendJSONTextEscapingHTML(std::string& out, std::string_view encoded);

// Appends a finite double as the shortest decimal text that reads back to the same value:
// plain decimal when 1e-6 <= |v| < 1e21 or v is zero (an integral value has no fraction:
// 5.0 is 5; -0 is 0, as JSON readers read "-0"), otherwise exponent form with a sign and at
// least two digits (1.5e-07, 1e+21).
// NaN and the infinities have no JSON form; callers decide what to write for them.
void AppendJSONFloat(std::string& out, double v);

void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);

}  // namespace base
