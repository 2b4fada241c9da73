/*
 * Writes and checks the signed text of login tokens. issueToken fills in the claims and hands them
 * to SignToken, which encodes header and payload and appends a MAC over both. ParseToken works in
 * a fixed order: three parts, header algorithm, signature, claims, issuer, times, so the payload
 * is decoded only once the MAC has matched. Nothing here keeps state or reads the clock: key and
 * time come from the caller, who also has to match the audience.
 */
#include "movrit/server/auth/jwt.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/base64.h"
#include "base/hex.h"
#include "movrit/cfg/srv_config.h"
#include "nakku/crypto.h"
#include "nakku/json.h"

namespace movrit::server {

const base::Error ErrTokenMalformed("token is malformed");
const base::Error ErrTokenAlgorithm("token signing method is not HS512");
const base::Error ErrTokenSignature("token signature is invalid");
const base::Error ErrTokenExpired("token is expired");
const base::Error ErrTokenNotValidYet("token is not valid yet");
const base::Error ErrTokenIssuer("token has invalid issuer");

namespace {

using Json = nakku::Json;

constexpr std::string_view kHeader = R"({"alg":"HS512","typ":"JWT"})";

std::string_view KeyText(const TokenKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The MAC covers the encoded "header.payload" text as it stands, dot included, so checking a token
// does not depend on writing its JSON again byte for byte.
std::string Signature(const TokenKey& key, std::string_view signing_input) {
  auto mac = nakku::HmacSHA512(KeyText(key), signing_input);
  return base::Base64URLEncode({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

// The JSON object of one base64url part; an error for anything else.
base::Result<Json> DecodePart(std::string_view part) {
  auto raw = base::Base64URLDecode(part);
  if (!raw) return base::Fail(ErrTokenMalformed);
  auto j = nakku::DecodeJSON(*raw);
  if (!j || !j->is_object()) return base::Fail(ErrTokenMalformed);
  return std::move(*j);
}

bool ReadInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// "aud" is a list of texts; a single text is the one-element list.
bool ReadAudience(const Json& j, std::vector<std::string>& out) {
  auto it = j.find("aud");
  if (it == j.end()) return false;
  if (it->is_string()) {
    out = {it->get<std::string>()};
    return true;
  }
  // An empty list passes here; Auth::CheckToken then finds no client address in it and refuses the
  // token.
  if (!it->is_array()) return false;
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

base::Status CheckHeader(std::string_view part) {
  ASSIGN_OR_RETURN(Json h, DecodePart(part));
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string() || alg->get<std::string>() != "HS512") {
    return base::Fail(ErrTokenAlgorithm);
  }
  return base::Ok();
}

base::Result<jwtCustomClaims> DecodeClaims(std::string_view part) {
  ASSIGN_OR_RETURN(Json j, DecodePart(part));
  jwtCustomClaims c;
  bool ok = ReadInt(j, "seq", c.Seq) && ReadText(j, "iss", c.Issuer) && ReadText(j, "sub", c.Subject) &&
            ReadAudience(j, c.Audience) && ReadInt(j, "exp", c.ExpiresAt) && ReadInt(j, "iat", c.IssuedAt);
  if (!ok || c.Subject.empty()) return base::Fail(ErrTokenMalformed);
  // A missing id is accepted, an empty one is not: an empty ID in the struct has to mean that the
  // token carried none, because RevocationName then revokes by the whole token text.
  if (j.contains("jti") && (!ReadText(j, "jti", c.ID) || c.ID.empty())) return base::Fail(ErrTokenMalformed);
  if (j.contains("nbf")) {
    int64_t nbf = 0;
    if (!ReadInt(j, "nbf", nbf)) return base::Fail(ErrTokenMalformed);
    // With iat 1 and nbf 1800000000, IssuedAt becomes 1800000000, and CheckTimes refuses the token
    // at 1700000000.
    if (nbf > c.IssuedAt) c.IssuedAt = nbf;  // checked together with the issue time
  }
  return c;
}

base::Status CheckTimes(const jwtCustomClaims& c, int64_t now) {
  // The expiry second itself is already too late; the leeway applies to the issue time alone.
  if (now >= c.ExpiresAt) return base::Fail(ErrTokenExpired);
  // With now 1000, an issue time of 1060 passes and 1061 does not. The second test catches an
  // issue time within the leeway but past the expiry, such as 1050 with expiry 1020.
  if (c.IssuedAt > now + kTokenLeewaySeconds || c.IssuedAt > c.ExpiresAt) {
    return base::Fail(ErrTokenNotValidYet);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> SignToken(const jwtCustomClaims& c, const TokenKey& key) {
  Json claims = Json::object();
  claims["seq"] = c.Seq;
  claims["iss"] = c.Issuer;
  claims["sub"] = c.Subject;
  claims["aud"] = c.Audience;
  claims["exp"] = c.ExpiresAt;
  claims["iat"] = c.IssuedAt;
  // DecodeClaims refuses an empty "jti", so a token without an id must leave the key out to be
  // readable again.
  if (!c.ID.empty()) claims["jti"] = c.ID;
  ASSIGN_OR_RETURN(std::string payload, nakku::EncodeJSON(claims));
  std::string token = base::Base64URLEncode(kHeader) + "." + base::Base64URLEncode(payload);
  std::string sig = Signature(key, token);
  return token + "." + sig;
}

base::Result<jwtCustomClaims> ParseToken(std::string_view token, const TokenKey& key, int64_t now) {
  size_t first = token.find('.');
  // A missing first dot is carried on as npos, so the next test covers both no dot and a single
  // dot; its second half refuses a fourth part.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail(ErrTokenMalformed);
  }
  // The algorithm is pinned before anything else is believed: no "none", no other MAC.
  RETURN_IF_ERROR(CheckHeader(token.substr(0, first)));
  std::string want = Signature(key, token.substr(0, second));
  std::string_view got = token.substr(second + 1);
  // The lengths must agree first, because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where the texts differ, so it does not tell how much of a
  // guess was right.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return base::Fail(ErrTokenSignature);
  }
  ASSIGN_OR_RETURN(jwtCustomClaims c, DecodeClaims(token.substr(first + 1, second - first - 1)));
  if (c.Issuer != kTokenIssuer) return base::Fail(ErrTokenIssuer);
  RETURN_IF_ERROR(CheckTimes(c, now));
  return c;
}

base::Result<std::string> issueToken(const std::string& username, int64_t seq, const std::string& client,
                                     int64_t life_minutes, const TokenKey& key,
                                     std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  int64_t iat = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  // Settings saved before their range was checked may hold any number: a session never
  // outlives the longest lifetime the settings allow (nor overflows into the past).
  life_minutes = std::clamp<int64_t>(life_minutes, 1, cfg::kMaxJWTLifeMinutes);
  uint8_t id[16];
  nakku::MustRandom(id);
  jwtCustomClaims c{.Seq = seq,
                    .Issuer = std::string(kTokenIssuer),
                    .Subject = username,
                    .Audience = {client},
                    .ExpiresAt = iat + life_minutes * 60,
                    .IssuedAt = iat,
                    .ID = base::HexEncode(id)};
  return SignToken(c, key);
}

}  // namespace movrit::server
