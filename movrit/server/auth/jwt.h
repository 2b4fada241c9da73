// Login tokens: compact JSON web tokens signed with HMAC-SHA-512 under the installation's
// 32-byte key (cfg::GetJWTSecret). The parser accepts only what the issuer writes: header
// algorithm HS512, our issuer, a subject, an integer sequence, expiry and issue time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace movrit::server {

inline constexpr std::string_view kTokenIssuer = "tarvoline-movrit";
using TokenKey = std::array<uint8_t, 32>;

// The claims, written in this order: "seq", "iss", "sub", "aud", "exp", "iat", "jti".
struct jwtCustomClaims {
  int64_t Seq = 0;  // the administrator's password sequence at login
  std::string Issuer;
  std::string Subject;                // the user name as typed at login
  std::vector<std::string> Audience;  // the client address of the login
  int64_t ExpiresAt = 0;              // Unix seconds
  int64_t IssuedAt = 0;               // Unix seconds
  // "jti": 32 random hexadecimal digits, so that no two tokens share a text and a logout
  // revokes exactly one; empty in tokens issued before ids were given (left out when written).
  std::string ID;
};

// Why a token was refused; the login-token check logs these, clients see only 401.
extern const base::Error ErrTokenMalformed;    // "token is malformed"
extern const base::Error ErrTokenAlgorithm;    // "token signing method is not HS512"
extern const base::Error ErrTokenSignature;    // "token signature is invalid"
extern const base::Error ErrTokenExpired;      // "token is expired"
extern const base::Error ErrTokenNotValidYet;  // "token is not valid yet"
extern const base::Error ErrTokenIssuer;       // "token has invalid issuer"

// How far a token's issue time may lie in the future (clocks of one host still step).
inline constexpr int64_t kTokenLeewaySeconds = 60;

// The compact token text of claims.
[[nodiscard]] base::Result<std::string> SignToken(const jwtCustomClaims& claims, const TokenKey& key);

// The claims of a token that verifies under key and is valid at now (Unix seconds). The
// audience is left to the caller, who knows the request's client address.
[[nodiscard]] base::Result<jwtCustomClaims> ParseToken(std::string_view token, const TokenKey& key,
                                                       int64_t now);

// A login token with a new random id for username (the stored account's name) with the administrator's sequence, bound to the client
// address and valid for life_minutes from now (times cut to whole seconds).
[[nodiscard]] base::Result<std::string> issueToken(const std::string& username, int64_t seq,
                                                   const std::string& client, int64_t life_minutes,
                                                   const TokenKey& key,
                                                   std::chrono::system_clock::time_point now);

}  // namespace movrit::server
