/*
 * Encrypts a stream as a row of packages, each a header, a payload and a 16-byte tag, and opens
 * them again. The sealer draws one random nonce per stream, mixes the package number into it and
 * marks the last package in the header. The opener checks a header against the stream's state
 * first and decrypts afterwards, with one cipher context per algorithm. Both sides count packages,
 * so they must be opened in the order of their numbers.
 */
#include "kavel/localfs/dare.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kavel::localfs {

const base::Error ErrDareUnsupportedVersion("dare: unsupported version");
const base::Error ErrDareUnsupportedCipher("dare: unsupported cipher suite");
const base::Error ErrDareInvalidPackage("dare: invalid package size");
const base::Error ErrDareAuthentication("dare: authentication failed");
const base::Error ErrDareTruncated("dare: stream ends before its final package");
const base::Error ErrDareTrailingData("dare: data after the final package");
const base::Error ErrDareNegativeOffset("dare: negative offset");

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Payload length from a header (stored as length - 1, little-endian).
size_t HeaderPayloadLen(const uint8_t* h) { return size_t(h[2] | h[3] << 8) + 1; }

// Version 2.0: the per-package nonce is the header nonce with the sequence number xored into
// its last four bytes.
void PackageNonce(const uint8_t header_nonce[12], uint32_t seq, uint8_t out[12]) {
  std::memcpy(out, header_nonce, 12);
  // Different numbers give different nonces under one header nonce, which both ciphers require for
  // a key; number 0 leaves it unchanged.
  StoreLE32(out + 8, LoadLE32(out + 8) ^ seq);
}

base::Error OpenSSLError(const char* what) { return base::Errorf("dare: {} failed", what); }

}  // namespace

// AES-GCM is chosen only where the processor has AES instructions, since ChaCha20 is the faster
// one in plain software. The choice is written into each header, so a machine that would choose
// differently can still open the stream.
DareCipher DefaultDareCipher() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") ? DareCipher::AES256GCM : DareCipher::ChaCha20Poly1305;
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) ? DareCipher::AES256GCM : DareCipher::ChaCha20Poly1305;
#else
  return DareCipher::ChaCha20Poly1305;
#endif
}

DareAead::~DareAead() { EVP_CIPHER_CTX_free(ctx_); }

base::Status DareAead::Init(DareCipher cipher, const DareKey& key) {
  const EVP_CIPHER* evp = nullptr;
  switch (cipher) {
    case DareCipher::AES256GCM:
      evp = EVP_aes_256_gcm();
      break;
    case DareCipher::ChaCha20Poly1305:
      evp = EVP_chacha20_poly1305();
      break;
  }
  // Tested before the old context is freed, so an unknown cipher leaves an earlier setup intact.
  if (evp == nullptr) return base::Fail(ErrDareUnsupportedCipher);
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return base::Fail(OpenSSLError("cipher context"));
  // The key schedule is set up once; each package only sets its nonce. The context is used for
  // both directions, so the direction is chosen per call.
  if (EVP_CipherInit_ex(ctx_, evp, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    // Back to null, so the destructor does not free the same context twice.
    ctx_ = nullptr;
    return base::Fail(OpenSSLError("cipher setup"));
  }
  return base::Ok();
}

base::Status DareAead::Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                            uint8_t* out, uint8_t tag[16]) {
  int len = 0;
  // Passing only a nonce keeps the key already set. The update with a null output feeds aad, which
  // is authenticated but not encrypted.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), int(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx_, out, &len, plain.data(), int(plain.size())) != 1 ||
      EVP_CipherFinal_ex(ctx_, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
    return base::Fail(OpenSSLError("encryption"));
  }
  return base::Ok();
}

// Decrypts into out before the tag is verified, so on failure the caller must discard what out
// holds.
base::Status DareAead::Open(const uint8_t nonce[12], std::span<const uint8_t> aad, std::span<const uint8_t> cipher,
                            const uint8_t tag[16], uint8_t* out) {
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), int(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx_, out, &len, cipher.data(), int(cipher.size())) != 1) {
    return base::Fail(OpenSSLError("decryption"));
  }
  // The final call compares the tag; a failure here means a wrong key, nonce, header or payload,
  // and gets its own error.
  if (EVP_CipherFinal_ex(ctx_, out + len, &len) != 1) return base::Fail(ErrDareAuthentication);
  return base::Ok();
}

base::Status DareSealer::Init(const DareKey& key, DareCipher cipher) {
  cipher_ = cipher;
  // The number may restart at 0 only because a fresh nonce is drawn below; with the old one,
  // nonces would repeat under the same key.
  seq_ = 0;
  finalized_ = false;
  if (RAND_bytes(nonce_, sizeof nonce_) != 1) return base::Fail(base::Error("dare: random source failed"));
  return aead_.Init(cipher, key);
}

base::Status DareSealer::Seal(std::span<const uint8_t> plain, bool final, uint8_t* out) {
  if (!aead_.ready() || finalized_) return base::Fail(base::Error("dare: package sealed after the final one"));
  // The state advances only after success, so a payload of a refused size uses up no number.
  RETURN_IF_ERROR(SealAt(aead_, seq_, plain, final, out));
  finalized_ = final;
  ++seq_;
  return base::Ok();
}

// Leaves the sealer's own counter alone: the caller supplies the context and the number, and must
// not use one number for two different payloads.
base::Status DareSealer::SealAt(DareAead& aead, uint32_t seq, std::span<const uint8_t> plain, bool final,
                                uint8_t* out) const {
  // Only the final package may be short. An empty one cannot be expressed, because the header
  // stores the length minus one.
  if (plain.empty() || plain.size() > kDareMaxPayload || (!final && plain.size() != kDareMaxPayload)) {
    return base::Fail(ErrDareInvalidPackage);
  }
  out[0] = kDareVersion20;
  out[1] = uint8_t(cipher_);
  // A final payload of 300 bytes stores 299, which is 0x2B here and 0x01 in the next byte.
  out[2] = uint8_t(plain.size() - 1);
  out[3] = uint8_t((plain.size() - 1) >> 8);
  std::memcpy(out + 4, nonce_, 12);
  // The nonce is random, so its top bit has to be set or cleared explicitly to serve as the final
  // mark.
  out[4] = final ? (out[4] | 0x80) : (out[4] & 0x7F);
  uint8_t nonce[12];
  // Derived after the mark is set, so altering the mark in transit changes the nonce and the tag
  // no longer fits.
  PackageNonce(out + 4, seq, nonce);
  return aead.Seal(nonce, {out, 4}, plain, out + kDareHeaderSize, out + kDareHeaderSize + plain.size());
}

base::Status DareOpenContexts::Open(const DareKey& key, const DareChecked& c, std::span<const uint8_t> package,
                                    uint8_t* out) {
  // Any value but 0 selects ChaCha20, so c has to come from Check, which refuses values above the
  // known ones.
  DareAead& aead = c.cipher == 0 ? aes_ : chacha_;
  // The key is used only when a context is first set up; later packages rely on it being the same
  // key.
  if (!aead.ready()) RETURN_IF_ERROR(aead.Init(DareCipher(c.cipher), key));
  const uint8_t* h = package.data();
  const uint8_t* body = h + kDareHeaderSize;
  if (auto st = aead.Open(c.nonce, {h, 4}, {body, c.payload}, body + c.payload, out); !st) {
    // Wipes output that was decrypted but failed authentication, so it cannot be used by mistake.
    OPENSSL_cleanse(out, c.payload);
    return st;
  }
  return base::Ok();
}

base::Result<size_t> DareOpener::PackageLength(std::span<const uint8_t, kDareHeaderSize> header) {
  const uint8_t version = header[0];
  if (version != kDareVersion10 && version != kDareVersion20) return base::Fail(ErrDareUnsupportedVersion);
  if (version_ != 0 && version != version_) return base::Fail(ErrDareUnsupportedVersion);
  if (header[1] > uint8_t(DareCipher::ChaCha20Poly1305)) return base::Fail(ErrDareUnsupportedCipher);
  // The first accepted header fixes the version, and a later package with another one is refused.
  version_ = version;
  return HeaderPayloadLen(header.data()) + kDareOverhead;
}

DareOpener::~DareOpener() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Validates size, version, order and final mark without decrypting, and fills in what decryption
// needs. Success advances the state although nothing is authenticated yet.
base::Result<DareChecked> DareOpener::Check(std::span<const uint8_t> package) {
  if (finalized_) return base::Fail(ErrDareTrailingData);
  // Must precede the fixed-size header view taken below.
  if (package.size() < kDareHeaderSize) return base::Fail(ErrDareInvalidPackage);
  ASSIGN_OR_RETURN(const size_t length, PackageLength(package.first<kDareHeaderSize>()));
  if (length != package.size()) return base::Fail(ErrDareInvalidPackage);
  const uint8_t* h = package.data();
  DareChecked c;
  c.length = length;
  c.payload = length - kDareOverhead;
  c.cipher = h[1];
  bool final = false;
  if (version_ == kDareVersion20) {
    final = (h[4] & 0x80) != 0;
    if (!final && c.payload != kDareMaxPayload) return base::Fail(ErrDareInvalidPackage);
    // The first package supplies the nonce that the rest of the stream has to repeat.
    if (!have_ref_) {
      std::memcpy(ref_nonce_, h + 4, 12);
      have_ref_ = true;
    }
    uint8_t expect[12];
    std::memcpy(expect, ref_nonce_, 12);
    // Headers of one stream differ only in the final mark, so the expected copy takes on this
    // package's mark before the comparison.
    expect[0] = final ? (expect[0] | 0x80) : (expect[0] & 0x7F);
    if (CRYPTO_memcmp(expect, h + 4, 12) != 0) return base::Fail(ErrDareAuthentication);
    // A swapped package passes the comparison above, but its place gives it the wrong nonce and
    // its tag fails.
    PackageNonce(h + 4, seq_, c.nonce);
  } else {
    // Version 1.0: the header carries the sequence number, which must be the one expected.
    if (LoadLE32(h + 4) != seq_) return base::Fail(ErrDareAuthentication);
    std::memcpy(c.nonce, h + 4, 12);
  }
  // Stays false for version 1.0, which has no final mark here, so such a stream never refuses a
  // further package as trailing.
  finalized_ = final;
  ++seq_;
  return c;
}

base::Result<size_t> DareOpener::Open(std::span<const uint8_t> package, uint8_t* out) {
  const uint32_t seq = seq_;
  const bool finalized = finalized_;
  ASSIGN_OR_RETURN(const DareChecked c, Check(package));
  if (auto st = contexts_.Open(key_, c, package, out); !st) {
    // Only an opened package counts.
    seq_ = seq;
    // Undoes what Check advanced, so a package that fails to decrypt neither uses up a number nor
    // ends the stream.
    finalized_ = finalized;
    return base::Fail(st.error());
  }
  return c.payload;
}

}  // namespace kavel::localfs
