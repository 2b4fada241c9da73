/*
 * Checks the one-time codes against two outside references, the RFC 6238 test vector and the
 * oathtool program, and pins down the accepted time window and the text of the key URI. The window
 * test works from a fixed time and a fixed key, so its results do not depend on the clock.
 * oathtool must be installed, or the comparison fails with a message that says so.
 */
#include "movrit/server/auth/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace movrit::server {
namespace {

// The code that oathtool, an independent implementation, gives for secret at time t.
std::string OathtoolCode(const std::string& secret, std::time_t t) {
  // Standard error is folded into the output so that a failure shows oathtool's own words.
  std::string cmd = "oathtool --totp --base32 --now=@" + std::to_string(t) + " " + secret + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[64] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "oathtool is needed (package oathtool): " << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(TOTP, NewSecretsAreFreshBase32Of20Bytes) {
  auto a = NewTOTPSecret(), b = NewTOTPSecret();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Z2-7]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(TOTP, CodesAgreeWithOathtoolAndTheRFCVector) {
  // RFC 6238 appendix B, SHA-1 key "12345678901234567890", T = 59: 94287082 (8 digits).
  const std::string rfc_key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // Six digits are the last six of the vector's eight: 94287082 gives 287082. Time 59 lies in step
  // 59 / 30 = 1.
  EXPECT_EQ(TOTPCode(rfc_key, 59).value(), "287082");
  auto secret = NewTOTPSecret();
  ASSERT_TRUE(secret);
  for (std::time_t t : {std::time_t{1'700'000'000}, std::time(nullptr)}) {
    std::string theirs = OathtoolCode(*secret, t);
    EXPECT_EQ(TOTPCode(*secret, t).value(), theirs) << t;
    // Validated at the same t, so a step that ends between the two calls does no harm.
    EXPECT_TRUE(ValidTOTPCode(*secret, theirs, t));
  }
}

TEST(TOTP, AcceptsOneStepEitherSideAndNothingElse) {
  const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // A multiple of 30, the first second of a step: t - 30 and t + 30 are the neighbouring steps,
  // while t + 60 and t - 60 lie two steps off.
  const std::time_t t = 1'700'000'010;
  std::string code = TOTPCode(key, t).value();
  struct Case {
    std::string code;
    std::time_t at;
    bool ok;
  } cases[] = {
      {code, t, true},
      {code, t + 30, true},
      {code, t - 30, true},
      {code, t + 60, false},
      {code, t - 60, false},
      {" " + code + " ", t, true},  // surrounding spaces are ignored
      {code.substr(1), t, false},   // five digits
      {code + "0", t, false},
      {"", t, false},
      {"12a456", t, false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ValidTOTPCode(key, tc.code, tc.at), tc.ok) << "'" << tc.code << "' at " << tc.at;
  // A secret that cannot be decoded refuses the code instead of raising an error.
  EXPECT_FALSE(ValidTOTPCode("not base32 !", code, t));
}

TEST(TOTP, KeyURIForAuthenticatorApps) {
  EXPECT_EQ(
      TOTPKeyURI("ops", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"),
      "otpauth://totp/Tarvoline%20Movrit:ops?algorithm=SHA1&digits=6&issuer=Tarvoline%20Movrit&period=30"
      "&secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  EXPECT_EQ(
      TOTPKeyURI("a b@c/d", "X"),
      "otpauth://totp/Tarvoline%20Movrit:a%20b%40c%2Fd?algorithm=SHA1&digits=6&issuer=Tarvoline%20Movrit"
      "&period=30&secret=X");
}

}  // namespace
}  // namespace movrit::server
