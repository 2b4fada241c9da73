// Device-trust tokens: "<payload>.<signature>", the payload being URL-safe base64 of
// "<user name as typed>|<expiry in Unix seconds>" and the signature HMAC-SHA-256 of the
// payload text bound to the administrator's record id and password sequence, so a token
// serves only the administrator it was issued to and ends with their next password change.
// Nothing is stored on the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "movrit/server/auth/jwt.h"

namespace movrit::server {

inline constexpr int64_t kTrustLifeSeconds = 30 * 24 * 3600;

// Who a trust token belongs to.
struct TrustHolder {
  std::string admin_id;
  int64_t seq = 0;
};

// The signature part of a payload part.
std::string deviceTrustSign(const TokenKey& key, std::string_view payload, const TrustHolder& holder);
// A new token for username (as typed), valid for 30 days from now (Unix seconds).
std::string issueTrustToken(const TokenKey& key, std::string_view username, const TrustHolder& holder,
                            int64_t now);
// True only for a well-formed token signed for this holder that names exactly username and has
// not expired at now.
bool verifyTrustToken(const TokenKey& key, std::string_view token, std::string_view username,
                      const TrustHolder& holder, int64_t now);

}  // namespace movrit::server
