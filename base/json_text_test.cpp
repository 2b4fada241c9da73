/*
 * Checks the exact bytes written for JSON strings, floats and integers. Str and Float turn the
 * appending functions into ones that return a fresh string, so each table row is a single
 * comparison. One test runs HTML escaping as a second pass over encoded text and requires the same
 * bytes as escaping during encoding.
 */
#include "base/json_text.h"

#include <cmath>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string Str(std::string_view s, bool html) {
  std::string out;
  AppendJSONString(out, s, html);
  return out;
}

std::string Float(double v) {
  std::string out;
  AppendJSONFloat(out, v);
  return out;
}

// Invalid UTF-8 is replaced one byte at a time: the surrogate ED A0 80 gives three U+FFFD and the
// cut-off E2 82 gives two. The row containing a NUL needs its explicit length, since a string_view
// made from a plain literal ends at the first NUL.
TEST(JSONText, StringEscapes) {
  struct Case {
    std::string_view in;
    bool html;
    std::string_view want;
  } cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\0", 3), false, R"("\u0001\u001f\u0000")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", true, R"("\u2028\u2029")"},
      {"\xE2\x80\xA8", false, "\"\xE2\x80\xA8\""},
      {"a\xFFz", false, "\"a\xEF\xBF\xBDz\""},              // stray byte
      {"\xC0\xAF", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
      {"\xED\xA0\x80", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE2\x82", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in, c.html), c.want) << c.in;
}

// Escaping encoded text afterwards gives the bytes of escaping while encoding, so a stored
// document compacted from a caller's text and one written by us agree.
TEST(JSONText, EscapingHTMLAfterEncodingMatchesEncodingWithIt) {
  // Near misses are included: E2 80 AA is U+202A, just past the two line separators, and must be
  // kept. The lone E2 80 is already two U+FFFD when the second pass sees it.
  for (std::string_view s : {"", "plain", "<a href=\"x\">&amp;</a>",
                             "line\xE2\x80\xA8para\xE2\x80\xA9"
                             "end",
                             "\xE2\x80\xAA\xE2\x82\xAC", "tab\t\\<", "\xE2\x80", "\x01<\x7F>"}) {
    std::string encoded;
    AppendJSONString(encoded, s, false);
    std::string escaped;
    AppendJSONTextEscapingHTML(escaped, encoded);
    EXPECT_EQ(escaped, Str(s, true)) << s;
  }
}

// The form changes below 1e-6 and at 1e21, so 1e20 is written in full and 1e21 is not.
// 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal is already rounded to
// ...992 before Float is called.
TEST(JSONText, FloatForms) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},           {-0.0, "0"},        {5.0, "5"},         {-5.0, "-5"},        {2.5, "2.5"},
      {0.1, "0.1"},       {1e-6, "0.000001"}, {1.5e-7, "1.5e-07"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000"},        {123456789.125, "123456789.125"},
      {-1.5e-300, "-1.5e-300"},               {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(Float(c.in), c.want) << c.in;
}

TEST(JSONText, Integers) {
  std::string out;
  // Both extremes take 20 characters, the longest texts these two functions can produce.
  AppendJSONInt(out, INT64_MIN);
  out += ',';
  AppendJSONUint(out, UINT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}

}  // namespace
}  // namespace base
