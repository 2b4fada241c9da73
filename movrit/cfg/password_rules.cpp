#include "movrit/cfg/password_rules.h"

#include <algorithm>
#include <array>
#include <string>

#include "movrit/cfg/store.h"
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

}  // namespace

base::Status CheckNewPassword(std::string_view password) {
  if (nakku::TrimSpace(password).empty()) return base::Fail(InvalidRecord("password cannot be empty"));
  if (CodePoints(password) < kMinPasswordLength) {
    return base::Fail(InvalidRecord(fmt::format("password must be at least {} characters", kMinPasswordLength)));
  }
  const std::string lower = nakku::ToLower(password);
  if (std::find(kCommon.begin(), kCommon.end(), lower) != kCommon.end()) {
    return base::Fail(InvalidRecord("password is too common; choose another"));
  }
  return base::Ok();
}

}  // namespace movrit::cfg
