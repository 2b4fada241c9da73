#include "movrit/cfg/password_rules.h"

#include <zxcvbn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "movrit/cfg/store.h"
#include "nakku/unicode.h"
#include "nakku/utf8.h"

namespace movrit::cfg {

namespace {

// The most common passwords of at least eight characters in published breach lists (shorter
// ones fail the length rule), lower case, sorted.
constexpr std::array<std::string_view, 88> kCommon = {
    "00000000",    "11111111",     "11223344",    "12121212",    "123123123",  "12341234",
    "12344321",    "12345678",     "123456789",   "1234567890",  "123qweasd",  "1q2w3e4r",
    "1q2w3e4r5t",  "1qaz2wsx",     "22222222",    "55555555",    "66666666",   "77777777",
    "87654321",    "88888888",     "987654321",   "99999999",    "aa123456",   "abc12345",
    "abcd1234",    "access14",     "admin123",    "admin1234",   "administrator", "asdf1234",
    "asdfasdf",    "asdfghjk",     "asdfghjkl",   "baseball",    "basketball", "batman123",
    "changeme",    "charlie1",     "chocolate",   "computer",    "corvette",   "dragon123",
    "football",    "iloveyou",     "iloveyou1",   "jennifer",    "jordan23",   "letmein1",
    "liverpool",   "master123",    "michelle",    "monkey123",   "mustang1",   "p@ssw0rd",
    "p@ssword",    "passw0rd",     "password",    "password!",   "password1",  "password12",
    "password123", "password1234", "princess",    "q1w2e3r4",    "q1w2e3r4t5", "qazwsxedc",
    "qwer1234",    "qwerty12",     "qwerty123",   "qwertyui",    "qwertyuiop", "secret123",
    "shadow123",   "starwars",     "sunshine",    "superman",    "trustno1",   "welcome1",
    "welcome123",  "whatever",     "zaq12wsx",    "zxcvbnm1",    "zxcvbnm123", "zxcvbnmm",
    "zxcvvcxz",    "movrit123",    "tarvoline",   "!qaz2wsx",
};

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    i += std::max<size_t>(1, nakku::DecodeRune(s, i, cp));
  }
  return n;
}

// The characters one sees and types on their own: neither marks (they join the character
// before them), format or control characters, nor white space.
size_t StandAloneCharacters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += std::max<size_t>(1, nakku::DecodeRune(s, i, cp));
    n += !nakku::IsMark(cp) && !nakku::IsControlOrFormat(cp) && !nakku::IsUnicodeSpace(cp);
  }
  return n;
}

bool HasControlOrFormat(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += std::max<size_t>(1, nakku::DecodeRune(s, i, cp));
    if (nakku::IsControlOrFormat(cp)) return true;
  }
  return false;
}

// What the parts zxcvbn found in a weak password are, for the refusal's text, in a fixed order.
std::string WeakParts(const ZxcMatch_t* info) {
  enum Part { kWord, kUser, kRepeat, kSequence, kKeyboard, kDate, kParts };
  constexpr std::array<std::string_view, kParts> kText = {
      "common words or names",           "the user name",      "repeated characters or parts",
      "a sequence such as abcd or 1234", "a keyboard pattern", "a date or year"};
  std::array<bool, kParts> seen{};
  for (const ZxcMatch_t* m = info; m != nullptr; m = m->Next) {
    // One or two characters read as a word ("!" as a look-alike "i") say nothing useful.
    if (m->Length < 3) continue;
    const int type = static_cast<int>(m->Type);
    // A part made of one shorter part over and over ("aaaaaaaa") is a repetition first.
    if ((type & MULTIPLE_MATCH) != 0) {
      seen[kRepeat] = true;
      continue;
    }
    switch (type) {
      case DICTIONARY_MATCH:
      case DICT_LEET_MATCH:
        seen[kWord] = true;
        break;
      case USER_MATCH:
      case USER_LEET_MATCH:
        seen[kUser] = true;
        break;
      case REPEATS_MATCH:
        seen[kRepeat] = true;
        break;
      case SEQUENCE_MATCH:
        seen[kSequence] = true;
        break;
      case SPATIAL_MATCH:
        seen[kKeyboard] = true;
        break;
      case DATE_MATCH:
      case YEAR_MATCH:
        seen[kDate] = true;
        break;
      default:
        break;  // characters without a pattern
    }
  }
  std::vector<std::string_view> parts;
  for (int p = 0; p < kParts; ++p)
    if (seen[p]) parts.push_back(kText[p]);
  if (parts.empty()) return "too few characters";
  std::string text(parts.front());
  for (size_t i = 1; i < parts.size(); ++i) {
    text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// zxcvbn's estimate of how many guesses find password (log10), and what it is made of. The
// library does not say that it is reentrant: one check at a time.
std::pair<double, std::string> GuessesLog10(const std::string& password, std::string_view username) {
  static std::mutex mu;
  const std::string user = nakku::ToLower(nakku::TrimSpace(username));
  const char* dict[] = {user.c_str(), nullptr};
  std::lock_guard lock(mu);
  ZxcMatch_t* info = nullptr;
  const double bits = ZxcvbnMatch(password.c_str(), user.empty() ? nullptr : dict, &info);
  std::string parts = WeakParts(info);
  ZxcvbnFreeInfo(info);
  return {bits * std::log10(2.0), std::move(parts)};
}

}  // namespace

base::Result<std::string> NormalizePassword(std::string_view password) {
  return nakku::NormalizeNFKC(password);
}

base::Result<std::string> CheckNewPassword(std::string_view password, std::string_view username) {
  auto normal = NormalizePassword(password);
  if (!normal) return base::Fail(InvalidRecord("password must be valid UTF-8 text"));
  const std::string& pw = *normal;
  if (nakku::TrimSpace(pw).empty()) return base::Fail(InvalidRecord("password cannot be empty"));
  if (HasControlOrFormat(pw)) {
    return base::Fail(
        InvalidRecord("password cannot contain control or format characters (such as tabs, zero-width spaces "
                      "or direction marks)"));
  }
  if (CodePoints(pw) < kMinPasswordLength) {
    return base::Fail(InvalidRecord(fmt::format("password must be at least {} characters", kMinPasswordLength)));
  }
  if (StandAloneCharacters(pw) < kMinPasswordLength) {
    return base::Fail(InvalidRecord(fmt::format(
        "password must be at least {} characters, not counting white space and combining marks (accents)",
        kMinPasswordLength)));
  }
  if (pw.size() > kMaxPasswordBytes) {
    // Normalisation may lengthen a password (a ligature becomes its letters): then the typed
    // one may look short enough, so the refusal says which form is measured.
    if (pw.size() == password.size())
      return base::Fail(InvalidRecord(fmt::format("password must be at most {} bytes", kMaxPasswordBytes)));
    return base::Fail(
        InvalidRecord(fmt::format("password must be at most {} bytes once normalised (NFKC): this one is {}",
                                  kMaxPasswordBytes, pw.size())));
  }
  const std::string lower = nakku::ToLower(nakku::TrimSpace(pw));
  if (std::find(kCommon.begin(), kCommon.end(), lower) != kCommon.end()) {
    return base::Fail(InvalidRecord("password is too common; choose another"));
  }
  if (auto [guesses, parts] = GuessesLog10(pw, username); guesses < kMinPasswordGuessesLog10) {
    return base::Fail(InvalidRecord(fmt::format(
        "password is too easy to guess: it uses {}; use a longer one, such as several unrelated words",
        parts)));
  }
  return std::move(*normal);
}

}  // namespace movrit::cfg
