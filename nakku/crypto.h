// Secret texts encrypted for storage, and the secure random source.
//
// An encrypted text is the standard base64 of nonce (12 bytes) || AES-256-GCM ciphertext ||
// tag (16 bytes), keyed by the SHA-256 digest of the key text, without associated data.
#pragma once

#include <array>
#include <cstddef>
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

// The sealed form underneath: nonce || AES-256-GCM ciphertext || tag, without associated data.
inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;
using SealKey = std::array<uint8_t, 32>;
// The key of a key text or passphrase: the SHA-256 digest of its bytes.
SealKey DeriveSealKey(std::string_view key_text);
// plaintext sealed under key with a fresh nonce from the secure random source.
base::Result<std::string> Seal(const SealKey& key, std::string_view plaintext);
// The plaintext of a sealed form into plaintext (reused as the buffer): ErrMalformedCiphertext
// when it is shorter than a nonce, ErrAuthFailed unless the tag verifies (nothing is left in
// plaintext then).
base::Status Unseal(const SealKey& key, std::string_view sealed, std::string& plaintext);

// The encrypted text of plaintext under key_text; a fresh nonce every call.
base::Result<std::string> EncryptString(std::string_view plaintext, std::string_view key_text);
// The plaintext of an EncryptString result; nothing is returned unless the tag verifies.
base::Result<std::string> DecryptString(std::string_view encrypted, std::string_view key_text);

// HMAC-SHA-256 and HMAC-SHA-512 of data under key.
std::array<uint8_t, 32> HmacSHA256(std::string_view key, std::string_view data);
std::array<uint8_t, 64> HmacSHA512(std::string_view key, std::string_view data);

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
