// The password rule: what it refuses and why, judged on the normalised form.
#include "movrit/cfg/password_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "movrit/cfg/store.h"

namespace movrit::cfg {
namespace {

constexpr std::string_view kTooEasy = "password is too easy to guess: it uses ";
constexpr std::string_view kAdvice = "; use a longer one, such as several unrelated words";
constexpr std::string_view kControl =
    "password cannot contain control or format characters (such as tabs, zero-width spaces or direction "
    "marks)";

constexpr std::string_view kStandAlone =
    "password must be at least 8 characters, not counting white space and combining marks (accents)";

std::string Repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string TooEasy(std::string_view parts) {
  return std::string(kTooEasy) + std::string(parts) + std::string(kAdvice);
}

TEST(PasswordRules, RefusesWeakPasswordsWithTheReason) {
  struct Case {
    std::string password;
    std::string username;
    std::string want;
  } cases[] = {
      {"", "ops", "password cannot be empty"},
      {" \t ", "ops", "password cannot be empty"},
      {"\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000", "ops",
       "password cannot be empty"},  // ideographic spaces
      {"\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0", "ops",
       "password cannot be empty"},  // no-break spaces
      {"a\xff-orchid-lantern", "ops", "password must be valid UTF-8 text"},
      {"\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b", "ops", std::string(kControl)},
      {"orchid\tlantern 42", "ops", std::string(kControl)},
      {"orchid\u202elantern 42", "ops", std::string(kControl)},  // right-to-left override
      {"orchid\u00adlantern 42", "ops", std::string(kControl)},  // soft hyphen
      {"sieben7", "ops", "password must be at least 8 characters"},
      // "e" and a combining accent, four times, is four characters once composed.
      {"e\u0301e\u0301e\u0301e\u0301", "ops", "password must be at least 8 characters"},
      // Marks alone, or one letter under many accents, cannot be seen or typed reliably.
      {"\u0300\u0301\u0302\u0303\u0304\u0305\u0306\u0307", "ops", std::string(kStandAlone)},
      {Repeated("\u0301", 36), "ops", std::string(kStandAlone)},
      {"a" + Repeated("\u0301", 20), "ops", std::string(kStandAlone)},
      {"\u20dd\u20dd\u20dd\u20dd\u20dd\u20dd\u20dd\u20dd\u20dd", "ops",
       std::string(kStandAlone)},  // enclosing
      {"o r c h i d 4", "ops", std::string(kStandAlone)},
      {std::string(73, 'x'), "ops", "password must be at most 72 bytes"},
      // Three characters of three bytes each that normalise to 99 bytes.
      {"\ufdfa\ufdfa\ufdfa", "ops",
       "password must be at most 72 bytes once normalised (NFKC): this one is 99"},
      {"password ", "ops", "password is too common; choose another"},
      {"Password1", "ops", "password is too common; choose another"},
      {"\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44", "ops",
       "password is too common; choose another"},  // full width
      {"aaaaaaaa", "ops", TooEasy("repeated characters or parts")},
      {"abcdefgh", "ops", TooEasy("a sequence such as abcd or 1234")},
      {"admin123!", "ops", TooEasy("common words or names and a sequence such as abcd or 1234")},
      {"admin123!", "admin", TooEasy("the user name and a sequence such as abcd or 1234")},
      {"qwertyuiop[]", "ops", TooEasy("a keyboard pattern")},
      {"hunter22hunter22", "ops", TooEasy("common words or names")},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "ops",
       TooEasy("repeated characters or parts")},
  };
  for (const Case& c : cases) {
    auto got = CheckNewPassword(c.password, c.username);
    ASSERT_FALSE(got.has_value()) << c.password;
    EXPECT_EQ(got.error().message(), c.want) << c.password;
    EXPECT_TRUE(IsInvalidRecord(got.error())) << c.password;
  }
}

TEST(PasswordRules, AcceptsStrongPasswordsInTheirNormalForm) {
  struct Case {
    std::string password;
    std::string want;
  } cases[] = {
      {"correct horse battery", "correct horse battery"},
      {"Correct-Horse-42", "Correct-Horse-42"},
      {"kV9#mQ2x", "kV9#mQ2x"},
      {"  orchid lantern 42  ", "  orchid lantern 42  "},  // spaces around are part of it
      {"z\u00fcrich-bahnhof", "z\u00fcrich-bahnhof"},
      {"zu\u0308rich-bahnhof", "z\u00fcrich-bahnhof"},  // the accent composes
      {"\ufb01le-cabinet-71", "file-cabinet-71"},       // the ligature splits
      {"orchid\u00a0lantern 42", "orchid lantern 42"},  // a no-break space is a space
      // Accents on letters.
      {"cre\u0300me bru\u0302le\u0301e 42", "cr\u00e8me br\u00fbl\u00e9e 42"},
      // 81 bytes as typed, 71 once the accents compose: the normalised form is what counts.
      {"Cre\u0300me bru\u0302le\u0301e, cafe\u0301 au lait, pie\u0300ce de re\u0301sistance, "
       "s\u030cpi\u0301na u\u0301c\u030cet 7",
       "Cr\u00e8me br\u00fbl\u00e9e, caf\u00e9 au lait, pi\u00e8ce de r\u00e9sistance, "
       "\u0161p\u00edna \u00fa\u010det 7"},
  };
  for (const Case& c : cases) {
    auto got = CheckNewPassword(c.password, "ops");
    ASSERT_TRUE(got) << c.password << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.password;
  }
}

}  // namespace
}  // namespace movrit::cfg
