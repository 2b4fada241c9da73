// On-the-fly encryption of transferred files: what a remote store receives is ciphertext, what
// comes back is decrypted on its way to the local disk. Every function streams through bounded
// buffers, so files of any size pass without being held in memory.
//
// AES-256-GCM file: salt (16 random bytes) || nonce (12 random bytes) || ciphertext || tag (16),
// keyed by PBKDF2-HMAC-SHA-256 over the pass phrase and salt, 200000 iterations, 32 bytes; no
// associated data, no header. OpenPGP: a standard pass-phrase encrypted message under AES-256.
#pragma once

#include <string_view>

#include "base/error.h"
#include "kavel/kavel/io.h"

namespace skrivo::clients::otfe {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr int kKdfIterations = 200000;

// Decrypted bytes are held back up to this many before they are passed on, so a small file
// whose check fails leaves nothing in the destination. Beyond it the destination may receive
// bytes of a file that later fails its check; callers write to a name they discard on failure.
inline constexpr size_t kHoldBackSize = 1 << 20;

[[nodiscard]] base::Status AES256GCMEncrypt(std::string_view passphrase, kavel::Reader& src,
                                            kavel::Writer& dst);
[[nodiscard]] base::Status AES256GCMDecrypt(std::string_view passphrase, kavel::Reader& src,
                                            kavel::Writer& dst);
[[nodiscard]] base::Status OpenPGPEncrypt(std::string_view passphrase, kavel::Reader& src,
                                          kavel::Writer& dst);
[[nodiscard]] base::Status OpenPGPDecrypt(std::string_view passphrase, kavel::Reader& src,
                                          kavel::Writer& dst);

// The pair an options value selects: 1 OpenPGP, any other value AES-256-GCM.
[[nodiscard]] base::Status Encrypt(int64_t algorithm, std::string_view passphrase, kavel::Reader& src,
                                   kavel::Writer& dst);
[[nodiscard]] base::Status Decrypt(int64_t algorithm, std::string_view passphrase, kavel::Reader& src,
                                   kavel::Writer& dst);

}  // namespace skrivo::clients::otfe
