// DARE packages: the authenticated-encryption framing of encrypted file bodies.
//
// A stream is a sequence of packages, each a 16-byte header, up to 64 KiB of ciphertext and a
// 16-byte tag. Version 2.0 (what we write) keeps one random 12-byte nonce for the whole stream,
// marks the last package as final and mixes the sequence number into the nonce; version 1.0
// (read only) carries the sequence number in the header. The first four header bytes are
// authenticated as additional data, so version, cipher and length cannot be altered.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace kavel::localfs {

inline constexpr uint8_t kDareVersion10 = 0x10;
inline constexpr uint8_t kDareVersion20 = 0x20;

enum class DareCipher : uint8_t {
  AES256GCM = 0,
  ChaCha20Poly1305 = 1,
};

inline constexpr size_t kDareHeaderSize = 16;
inline constexpr size_t kDareTagSize = 16;
inline constexpr size_t kDareOverhead = kDareHeaderSize + kDareTagSize;
inline constexpr size_t kDareMaxPayload = 64 * 1024;
inline constexpr size_t kDareMaxPackage = kDareMaxPayload + kDareOverhead;

using DareKey = std::array<uint8_t, 32>;

extern const base::Error ErrDareUnsupportedVersion;  // "dare: unsupported version"
extern const base::Error ErrDareUnsupportedCipher;   // "dare: unsupported cipher suite"
extern const base::Error ErrDareInvalidPackage;      // "dare: invalid package size"
extern const base::Error ErrDareAuthentication;      // "dare: authentication failed"
extern const base::Error ErrDareTruncated;           // "dare: stream ends before its final package"
extern const base::Error ErrDareTrailingData;        // "dare: data after the final package"
extern const base::Error ErrDareNegativeOffset;      // "dare: negative offset"

// AES-256-GCM when the processor has AES instructions, otherwise ChaCha20-Poly1305.
DareCipher DefaultDareCipher();

// One AEAD context with its key schedule, reused for every package of a stream.
class DareAead {
 public:
  DareAead() = default;
  ~DareAead();
  DareAead(const DareAead&) = delete;
  DareAead& operator=(const DareAead&) = delete;

  base::Status Init(DareCipher cipher, const DareKey& key);
  bool ready() const { return ctx_ != nullptr; }
  // Encrypts plain into out (plain.size() bytes) and writes the tag to tag.
  base::Status Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                    uint8_t* out, uint8_t tag[16]);
  // Decrypts and verifies; on failure the contents of out are undefined and must not be used.
  base::Status Open(const uint8_t nonce[12], std::span<const uint8_t> aad, std::span<const uint8_t> cipher,
                    const uint8_t tag[16], uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Seals the packages of one version-2.0 stream.
class DareSealer {
 public:
  // Draws the stream's random nonce.
  base::Status Init(const DareKey& key, DareCipher cipher);
  // Seals plain (1 to 64 KiB; every package but the final one full) into out, which must hold
  // plain.size() + kDareOverhead bytes.
  base::Status Seal(std::span<const uint8_t> plain, bool final, uint8_t* out);
  // Seals the package with sequence number seq, with a context of the caller's (set up with
  // this stream's key and cipher): packages of one stream sealed on several threads, each with
  // its own context. The caller keeps the order: one final package, the last.
  base::Status SealAt(DareAead& aead, uint32_t seq, std::span<const uint8_t> plain, bool final, uint8_t* out) const;
  DareCipher cipher() const { return cipher_; }

 private:
  DareAead aead_;
  DareCipher cipher_ = DareCipher::AES256GCM;
  uint8_t nonce_[12] = {};
  uint32_t seq_ = 0;
  bool finalized_ = false;
};

// A package that passed the checks of its stream (DareOpener::Check), ready to be opened.
struct DareChecked {
  size_t length = 0;   // the whole package
  size_t payload = 0;  // its plain size
  uint8_t cipher = 0;
  uint8_t nonce[12] = {};
};

// The AEAD contexts of one thread opening packages of either cipher, set up on first use.
class DareOpenContexts {
 public:
  // Authenticates and decrypts a checked package into out; on failure out is wiped.
  base::Status Open(const DareKey& key, const DareChecked& c, std::span<const uint8_t> package, uint8_t* out);

 private:
  DareAead aes_;
  DareAead chacha_;
};

// Opens the packages of one stream of either version, starting at a given sequence number
// (the package index, for positioned reads).
class DareOpener {
 public:
  DareOpener(const DareKey& key, uint32_t first_seq) : key_(key), seq_(first_seq) {}
  ~DareOpener();
  DareOpener(const DareOpener&) = delete;
  DareOpener& operator=(const DareOpener&) = delete;

  // The whole length of the package whose header is given, after checking version, cipher and
  // length; the first header fixes the stream's version.
  base::Result<size_t> PackageLength(std::span<const uint8_t, kDareHeaderSize> header);
  // Authenticates and decrypts one whole package into out (at least its payload size); returns
  // the payload size. Nothing in out may be used unless this succeeds.
  base::Result<size_t> Open(std::span<const uint8_t> package, uint8_t* out);
  // The checks of Open without the decryption, for packages opened elsewhere (on other threads,
  // with DareOpenContexts): the package is taken as the next one of the stream, final when it
  // says so. What follows a package that then fails to open must not be used.
  base::Result<DareChecked> Check(std::span<const uint8_t> package);
  // Whether the last package opened was marked final (always false for version 1.0).
  bool finalized() const { return finalized_; }
  // Whether the stream's version needs a final package (2.0).
  bool needs_final() const { return version_ == kDareVersion20; }

 private:
  DareKey key_;
  uint32_t seq_;
  uint8_t version_ = 0;
  bool have_ref_ = false;
  uint8_t ref_nonce_[12] = {};
  bool finalized_ = false;
  DareOpenContexts contexts_;
};

}  // namespace kavel::localfs
