#include "nakku/unicode.h"

#include <gtest/gtest.h>

namespace nakku {
namespace {

TEST(Unicode, NormalizeNFKC) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"e\u0301", "\u00e9"},              // a letter and its combining accent compose
      {"e\u0301\u0301", "\u00e9\u0301"},  // a second accent stays a mark
      {"\uff21\uff42\uff43", "Abc"},      // full-width letters
      {"\ufb01le", "file"},               // the fi ligature
      {"a\u00a0b\u3000c", "a b c"},       // no-break and ideographic spaces
      {"\u2460", "1"},                    // circled digit
      {"\u00e9", "\u00e9"},               // already composed
      {"\u200b", "\u200b"},               // format characters are kept, not dropped
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeNFKC(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string_view bad :
       {std::string_view("a\xff"), std::string_view("\xc3"), std::string_view("\xed\xa0\x80")}) {
    auto got = NormalizeNFKC(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "text is not valid UTF-8");
  }
}

TEST(Unicode, ControlAndFormatCharacters) {
  for (char32_t cp : {U'\0', U'\t', U'\n', U'\x7f', U'\x85', U'\u00ad', U'\u200b', U'\u200d', U'\u200e',
                      U'\u202e', U'\u2066', U'\ufeff', U'\U000e0001'})
    EXPECT_TRUE(IsControlOrFormat(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : {U' ', U'a', U'/', U'\u00a0', U'\u00e9', U'\u0301', U'\u3000', U'\U0001f600'})
    EXPECT_FALSE(IsControlOrFormat(cp)) << std::hex << static_cast<uint32_t>(cp);
}

TEST(Unicode, Marks) {
  // A combining grave (Mn), a Devanagari vowel sign (Mc), an enclosing circle (Me).
  for (char32_t cp : {U'\u0300', U'\u0301', U'\u0307', U'\u036f', U'\u093e', U'\u20dd', U'\U0001d165'})
    EXPECT_TRUE(IsMark(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : {U'a', U' ', U'\u00e9', U'\u02cb', U'\u200b', U'\u0915', U'\U0001f600'})
    EXPECT_FALSE(IsMark(cp)) << std::hex << static_cast<uint32_t>(cp);
}

}  // namespace
}  // namespace nakku
