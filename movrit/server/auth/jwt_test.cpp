/*
 * Checks the token text that issueToken writes and the error ParseToken gives for each kind of bad
 * token. Time and keys are fixed, so just the random ids differ between runs. Sign goes through
 * the real SignToken and suits tokens with one wrong claim; Forge signs arbitrary header and
 * payload text, for tokens that SignToken cannot write. Forge uses Key(1), as Sign does by
 * default, which is also the parser's key, so a correctly signed token can still be refused for
 * its contents.
 */
#include "movrit/server/auth/jwt.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "nakku/crypto.h"
#include "nakku/json.h"

namespace movrit::server {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TokenKey Key(uint8_t fill) {
  TokenKey k;
  k.fill(fill);
  return k;
}

// Valid at kNow: issued 10 seconds before it and expiring an hour after. ID stays empty, so the
// token has no "jti" and its text is the same on every run.
jwtCustomClaims Claims() {
  return {.Seq = 3,
          .Issuer = std::string(kTokenIssuer),
          .Subject = "Ops",
          .Audience = {"192.0.2.1"},
          .ExpiresAt = kNow + 3600,
          .IssuedAt = kNow - 10};
}

std::string Sign(const jwtCustomClaims& c, const TokenKey& key = Key(1)) {
  auto t = SignToken(c, key);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

std::string B64(std::string_view s) {
  return base::Base64URLEncode(s);
}

// A token with any header and payload text, signed with HMAC-SHA-512 or HMAC-SHA-256.
std::string Forge(std::string_view header, std::string_view payload, bool sha256 = false) {
  std::string input = B64(header) + "." + B64(payload);
  TokenKey k = Key(1);
  std::string_view key(reinterpret_cast<const char*>(k.data()), k.size());
  std::string mac;
  // The shorter MAC uses the same key bytes and input, so a token naming HS256 is correct in
  // itself and must fall to the algorithm check alone.
  if (sha256) {
    auto m = nakku::HmacSHA256(key, input);
    mac.assign(m.begin(), m.end());
  } else {
    auto m = nakku::HmacSHA512(key, input);
    mac.assign(m.begin(), m.end());
  }
  return input + "." + B64(mac);
}

TEST(Token, IssuedTokenCarriesExactlyItsClaimsInOrder) {
  // 10:00:00.900 with a lifetime of 60 minutes: iat 10:00:00, exp 11:00:00.
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow * 1000 + 900));
  auto token = issueToken("Ops", 4, "2001:db8::1", 60, Key(1), at);
  ASSERT_TRUE(token);
  size_t first = token->find('.'), second = token->find('.', first + 1);
  EXPECT_EQ(token->substr(0, first), B64(R"({"alg":"HS512","typ":"JWT"})"));
  std::string claims = *base::Base64URLDecode(token->substr(first + 1, second - first - 1));
  // Braces and key order are matched literally, so an added, missing or moved claim fails. The
  // expiry is 1700000000 + 60 * 60 = 1700003600; the 900 milliseconds are cut off.
  EXPECT_TRUE(std::regex_match(
      claims, std::regex(R"(\{"seq":4,"iss":"tarvoline-movrit","sub":"Ops","aud":\["2001:db8::1"\],"exp":1700003600,)"
                         R"("iat":1700000000,"jti":"[0-9a-f]{32}"\})")))
      << claims;
  EXPECT_EQ(token->size() - second - 1, 86u);  // 64 bytes of MAC, unpadded
  auto back = ParseToken(*token, Key(1), kNow);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Subject, "Ops");
  EXPECT_EQ(back->Seq, 4);
  EXPECT_EQ(back->Audience, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(back->ID.size(), 32u);

  // Same claims, same second: another id, another text.
  EXPECT_NE(*issueToken("Ops", 4, "2001:db8::1", 60, Key(1), at), *token);
  // A lifetime from settings saved before their range was checked: at most a day, never born expired.
  for (int64_t minutes : {int64_t{1441}, int64_t{1000000000000000}, INT64_MAX / 30, int64_t{-5}}) {
    // 1441 and the two huge values are cut to 1440 minutes, and -5 is raised to one minute.
    // INT64_MAX / 30 would overflow when multiplied by 60 if it were not cut first.
    auto t = ParseToken(*issueToken("Ops", 4, "::1", minutes, Key(1), at), Key(1), kNow);
    ASSERT_TRUE(t) << minutes << ": " << t.error().message();
    EXPECT_EQ(t->ExpiresAt - t->IssuedAt, minutes < 0 ? 60 : 1440 * 60) << minutes;
  }
}

TEST(Token, RefusedTokens) {
  std::string good = Sign(Claims());
  std::string payload = good.substr(good.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  std::string claims = *base::Base64URLDecode(payload);
  auto with = [](auto change) {
    jwtCustomClaims c = Claims();
    change(c);
    return c;
  };
  // The wanted errors also pin the order of the checks. The unsigned "none" token ends in a dot,
  // so it has three parts, the last one empty, and is refused for its algorithm before its
  // signature is looked at. "payload changed" keeps the good token's header and signature, so the
  // MAC is what gives it away. "signature cut" is one character short and fails on length.
  // "expired" sets the expiry to kNow itself, the first second that is too late.
  struct Case {
    const char* name;
    std::string token;
    base::Error want;
  } cases[] = {
      {"empty", "", ErrTokenMalformed},
      {"two parts", "a.b", ErrTokenMalformed},
      {"four parts", good + ".x", ErrTokenMalformed},
      {"header not base64", "!!." + payload + ".sig", ErrTokenMalformed},
      {"alg none unsigned", B64(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", ErrTokenAlgorithm},
      {"alg none forged", Forge(R"({"alg":"none"})", claims), ErrTokenAlgorithm},
      {"alg HS256 with the same key", Forge(R"({"alg":"HS256","typ":"JWT"})", claims, true),
       ErrTokenAlgorithm},
      {"alg missing", Forge(R"({"typ":"JWT"})", claims), ErrTokenAlgorithm},
      {"other key", Sign(Claims(), Key(2)), ErrTokenSignature},
      {"payload changed",
       B64(R"({"alg":"HS512","typ":"JWT"})") + "." + B64(R"({"seq":3,"sub":"root"})") +
           good.substr(good.rfind('.')),
       ErrTokenSignature},
      {"signature cut", good.substr(0, good.size() - 1), ErrTokenSignature},
      {"expired", Sign(with([](auto& c) { c.ExpiresAt = kNow; })), ErrTokenExpired},
      {"issued in the future", Sign(with([](auto& c) { c.IssuedAt = kNow + kTokenLeewaySeconds + 1; })),
       ErrTokenNotValidYet},
      {"not before in the future",
       Forge(R"({"alg":"HS512"})", R"({"seq":1,"iss":"tarvoline-movrit","sub":"a",)"
                                   R"("aud":["x"],"exp":1800000000,"iat":1,)"
                                   R"("nbf":1800000000})"),
       ErrTokenNotValidYet},
      {"other issuer", Sign(with([](auto& c) { c.Issuer = "someone-else"; })), ErrTokenIssuer},
      {"no subject", Sign(with([](auto& c) { c.Subject.clear(); })), ErrTokenMalformed},
      {"no seq",
       Forge(R"({"alg":"HS512"})", R"({"iss":"tarvoline-movrit","sub":"a","aud":["x"],)"
                                   R"("exp":1800000000,"iat":1})"),
       ErrTokenMalformed},
      {"exp as text",
       Forge(R"({"alg":"HS512"})", R"({"seq":1,"iss":"tarvoline-movrit","sub":"a","aud":["x"],)"
                                   R"("exp":"1800000000","iat":1})"),
       ErrTokenMalformed},
      {"claims not an object", Forge(R"({"alg":"HS512"})", "[1]"), ErrTokenMalformed},
  };
  for (const auto& tc : cases) {
    auto got = ParseToken(tc.token, Key(1), kNow);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(got.error().Is(tc.want)) << tc.name << ": " << got.error().message();
  }
  // The unchanged token passes, so the refusals built from it come from the change each one makes.
  EXPECT_TRUE(ParseToken(good, Key(1), kNow));
}

}  // namespace
}  // namespace movrit::server
