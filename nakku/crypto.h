// Secret texts encrypted for storage, and the secure random source.
//
// An encrypted text is the standard base64 of nonce (12 bytes) || AES-256-GCM ciphertext ||
// tag (16 bytes), keyed by the SHA-256 digest of the key text, without associated data.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku {

// "malformed ciphertext": the decoded text is shorter than a nonce.
extern const base::Error ErrMalformedCiphertext;
// "cipher: message authentication failed": wrong key, altered or truncated text.
extern const base::Error ErrAuthFailed;

// The encrypted text of plaintext under key_text; a fresh nonce every call.
base::Result<std::string> EncryptString(std::string_view plaintext, std::string_view key_text);
// The plaintext of an EncryptString result; nothing is returned unless the tag verifies.
base::Result<std::string> DecryptString(std::string_view encrypted, std::string_view key_text);

// Fills buf from the operating system's secure random source.
base::Status ReadRandom(std::span<uint8_t> buf);

// Fills buf from the secure random source. When the source fails the process is ended
// (message on standard error, then std::abort): no predictable value is ever used instead.
void MustRandom(std::span<uint8_t> buf);

namespace internal {
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;
// MustRandom over another source, so the failure path can be shown.
void MustRandomFrom(std::span<uint8_t> buf, const RandomSource& source);
}  // namespace internal

}  // namespace nakku
