/*
 * Checks the form of a device-trust token and then runs a table of tokens, each tried with a user
 * name, a holder and a time. Apart from two rows for a token still in force, the table holds
 * refusals, most of them one change away from a good token. Times are fixed numbers, so the expiry
 * edge is tested to the second.
 */
#include "movrit/server/auth/trust.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace movrit::server {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TokenKey Key(uint8_t fill) {
  TokenKey k;
  k.fill(fill);
  return k;
}

TEST(DeviceTrust, TokenFormAndItsBinding) {
  const TrustHolder ops{"2Xa1", 1};
  std::string t = issueTrustToken(Key(1), "Ops", ops, kNow);
  size_t dot = t.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(*base::Base64URLDecode(t.substr(0, dot)), "Ops|" + std::to_string(kNow + 30 * 24 * 3600));
  // 32 bytes of HMAC are 256 bits, which take 43 characters of 6 bits without padding.
  EXPECT_EQ(t.size() - dot - 1, 43u);
  EXPECT_EQ(t.substr(dot + 1), deviceTrustSign(Key(1), t.substr(0, dot), ops));

  std::string changed_last = t;
  changed_last.back() = changed_last.back() == 'A' ? 'B' : 'A';
  std::string other_name = base::Base64URLEncode("Bob|" + std::to_string(kNow + 100));
  // The argument is evaluated before the append, so the signature covers the payload alone. It is
  // a good signature, which leaves the name as the reason for refusal.
  other_name += "." + deviceTrustSign(Key(1), other_name, ops);
  // The payload reads "a|b|<expiry>", and the first bar ends the name at "a".
  std::string piped = issueTrustToken(Key(1), "a|b", ops, kNow);
  struct Case {
    const char* name;
    std::string token, user;
    TrustHolder holder;
    int64_t now;
    bool ok;
  } cases[] = {
      {"as issued", t, "Ops", ops, kNow, true},
      {"last second", t, "Ops", ops, kNow + 30 * 24 * 3600 - 1, true},
      {"expired", t, "Ops", ops, kNow + 30 * 24 * 3600, false},
      {"user name in another case", t, "ops", ops, kNow, false},
      {"other user name", other_name, "Ops", ops, kNow, false},
      {"last character changed", changed_last, "Ops", ops, kNow, false},
      {"password changed since", t, "Ops", {"2Xa1", 2}, kNow, false},
      {"another administrator of that name", t, "Ops", {"2Xb9", 1}, kNow, false},
      {"other key", issueTrustToken(Key(2), "Ops", ops, kNow), "Ops", ops, kNow, false},
      {"user name with a bar", piped, "a|b", ops, kNow, false},
      {"empty", "", "Ops", ops, kNow, false},
      {"no dot", "abc", "Ops", ops, kNow, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(verifyTrustToken(Key(1), tc.token, tc.user, tc.holder, tc.now), tc.ok) << tc.name;
  }
}

}  // namespace
}  // namespace movrit::server
