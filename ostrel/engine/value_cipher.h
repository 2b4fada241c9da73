// Encryption of stored values: AES-256-GCM under SHA-256 of the passphrase, a fresh 12-byte
// random nonce in front of each sealed value and the 16-byte tag at its end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nakku/crypto.h"
#include "ostrel/engine/value_cache.h"

namespace ostrel::engine {

inline constexpr size_t kNonceSize = nakku::kSealNonceSize;
inline constexpr size_t kTagSize = nakku::kSealTagSize;
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;

// "malformed ciphertext": a stored value too short to hold a nonce.
inline const base::Error& ErrMalformedCiphertext = nakku::ErrMalformedCiphertext;
// "cipher: message authentication failed": wrong key or altered bytes.
inline const base::Error& ErrAuthentication = nakku::ErrAuthFailed;

class ValueCipher {
 public:
  // cache_entries: capacity of the plaintext -> sealed form cache; small_limit: only plaintexts
  // strictly shorter are cached.
  ValueCipher(std::string_view passphrase, int cache_entries, int small_limit);

  // The stored form of plaintext. Equal small plaintexts sealed while the first one's form is
  // cached get that same form, which spares the cipher for repeated small values.
  base::Result<std::string> Encrypt(std::string_view plaintext);
  // Always a fresh nonce, never cached.
  base::Result<std::string> Seal(std::string_view plaintext) const;
  // The plaintext of a stored form.
  base::Status Open(std::string_view stored, std::string& plaintext) const;

  ValueCache& encrypted_cache() { return encrypted_cache_; }

 private:
  nakku::SealKey key_{};
  const size_t small_limit_;
  ValueCache encrypted_cache_;
};

}  // namespace ostrel::engine
