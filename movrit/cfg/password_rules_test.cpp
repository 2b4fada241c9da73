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
      {std::string(73, 'x'), "ops", "password must be at most 72 bytes"},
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
  };
  for (const Case& c : cases) {
    auto got = CheckNewPassword(c.password, "ops");
    ASSERT_TRUE(got) << c.password << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.password;
  }
}

}  // namespace
}  // namespace movrit::cfg
