// One-time codes of two-factor sign-in: RFC 6238 TOTP with HMAC-SHA-1, 6 digits and 30-second
// steps (liboath), over a 20-byte secret kept as 32 characters of base32.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movrit::server {

inline constexpr std::string_view kTOTPIssuer = "Tarvoline Movrit";

// A new secret from the secure random source, as base32 text without padding.
[[nodiscard]] base::Result<std::string> NewTOTPSecret();

// The key URI that authenticator apps read: otpauth://totp/<issuer>:<account>?algorithm=SHA1
// &digits=6&issuer=<issuer>&period=30&secret=<secret>, label and values percent-encoded.
std::string TOTPKeyURI(std::string_view account, std::string_view secret);

// Whether code (surrounding spaces ignored, exactly six digits) is the code of secret for the
// step of now or the step before or after it.
bool ValidTOTPCode(std::string_view secret, std::string_view code, std::time_t now);

// The code of secret at now.
[[nodiscard]] base::Result<std::string> TOTPCode(std::string_view secret, std::time_t now);

}  // namespace movrit::server
