/*
 * Seals texts with AES-256-GCM through OpenSSL's EVP calls, computes HMACs and draws random bytes
 * with getrandom. EncryptString derives a key, has Seal fill one buffer with nonce, ciphertext and
 * tag, and encodes it; DecryptString goes the opposite way through Unseal. Seal, Unseal and
 * ReadRandom return their failures, while MustRandom and the HMAC functions, which have no error
 * result, end the process.
 */
#include "nakku/crypto.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/base64.h"

namespace nakku {

const base::Error ErrMalformedCiphertext("malformed ciphertext");
const base::Error ErrAuthFailed("cipher: message authentication failed");

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Error OpenSSLError(const char* step) {
  return base::Errorf("aes-256-gcm: {} failed", step);
}

}  // namespace

base::Status ReadRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // A call may deliver fewer bytes than asked: if 64 are wanted and 40 arrive, the next call
    // asks for 24 at offset 40.
    const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "getrandom"));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

void MustRandom(std::span<uint8_t> buf) {
  internal::MustRandomFrom(buf, ReadRandom);
}

namespace internal {
void MustRandomFrom(std::span<uint8_t> buf, const RandomSource& source) {
  auto st = source(buf);
  if (st) return;
  std::fprintf(stderr,
               "nakku: the system random source failed; no predictable value is used in its place: %s\n",
               st.error().message().c_str());
  // Flushed first because abort need not write out buffered stdio output.
  std::fflush(stderr);
  std::abort();
}
}  // namespace internal

SealKey DeriveSealKey(std::string_view key_text) {
  SealKey key;
  // The digest is 32 bytes, exactly the size of SealKey. Equal key texts give equal keys, so
  // decryption can derive the key again from the text alone.
  SHA256(reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size(), key.data());
  return key;
}

base::Result<std::string> Seal(const SealKey& key, std::string_view plaintext) {
  // Sized once for all three parts: a 7-byte plaintext takes 35 bytes, with the nonce at 0, the
  // ciphertext at 12 and the tag at 19.
  std::string sealed(kSealNonceSize + plaintext.size() + kSealTagSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  // Must come before the init call, which reads the nonce from the start of out. GCM loses its
  // protection if a nonce repeats under one key.
  RETURN_IF_ERROR(ReadRandom(std::span<uint8_t>(out, kSealNonceSize)));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(OpenSSLError("context"));
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) != 1)
    return base::Fail(OpenSSLError("init"));
  // An empty plaintext skips this step and leaves len at 0; the result is then just nonce and tag.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out + kSealNonceSize, &len,
                                              reinterpret_cast<const uint8_t*>(plaintext.data()),
                                              static_cast<int>(plaintext.size())) != 1)
    return base::Fail(OpenSSLError("encrypt"));
  // GCM adds no padding, so this writes no bytes, but it completes the tag and has to precede
  // reading it.
  if (EVP_EncryptFinal_ex(ctx.get(), out + kSealNonceSize + len, &len) != 1)
    return base::Fail(OpenSSLError("final"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize,
                          out + kSealNonceSize + plaintext.size()) != 1)
    return base::Fail(OpenSSLError("tag"));
  return sealed;
}

base::Status Unseal(const SealKey& key, std::string_view sealed, std::string& plaintext) {
  plaintext.clear();
  // Up to 11 bytes is malformed, 12 to 27 fails authentication. Together the checks keep the
  // subtraction for ct_size from wrapping below zero; 28 bytes give 0.
  if (sealed.size() < kSealNonceSize) return base::Fail(ErrMalformedCiphertext);
  if (sealed.size() < kSealNonceSize + kSealTagSize) return base::Fail(ErrAuthFailed);
  const auto* in = reinterpret_cast<const uint8_t*>(sealed.data());
  const size_t ct_size = sealed.size() - kSealNonceSize - kSealTagSize;
  plaintext.resize(ct_size);
  auto* out = reinterpret_cast<uint8_t*>(plaintext.data());
  // The plaintext leaves only when the tag verifies.
  auto fail = [&plaintext](const base::Error& err) {
    // Wiped before clear, which only resets the length and would leave the decrypted bytes in the
    // buffer.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    return base::Fail(err);
  };

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(OpenSSLError("context"));
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1)
    return fail(OpenSSLError("init"));
  if (ct_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kSealNonceSize, static_cast<int>(ct_size)) != 1)
    return fail(OpenSSLError("decrypt"));
  // OpenSSL takes the tag through a non-const pointer; it only reads it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize,
                          const_cast<uint8_t*>(in + kSealNonceSize + ct_size)) != 1)
    return fail(OpenSSLError("tag"));
  // The tag is compared here, so until this succeeds the bytes in out are unverified. It needs the
  // expected tag set beforehand.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) return fail(ErrAuthFailed);
  return base::Ok();
}

base::Result<std::string> EncryptString(std::string_view plaintext, std::string_view key_text) {
  ASSIGN_OR_RETURN(std::string sealed, Seal(DeriveSealKey(key_text), plaintext));
  return base::Base64StdEncode(sealed);
}

base::Result<std::string> DecryptString(std::string_view encrypted, std::string_view key_text) {
  ASSIGN_OR_RETURN(std::string raw, base::Base64StdDecode(encrypted));
  std::string plain;
  RETURN_IF_ERROR(Unseal(DeriveSealKey(key_text), raw, plain));
  return plain;
}

namespace {

// N must equal the digest size of md, since HMAC writes that many bytes without knowing how large
// out is.
template <size_t N>
std::array<uint8_t, N> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // Fails only when OpenSSL cannot allocate; no substitute value may stand in for a MAC.
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr) {
    std::fputs("nakku: HMAC failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::array<uint8_t, 32> HmacSHA256(std::string_view key, std::string_view data) {
  return Hmac<32>(EVP_sha256(), key, data);
}

std::array<uint8_t, 64> HmacSHA512(std::string_view key, std::string_view data) {
  return Hmac<64>(EVP_sha512(), key, data);
}

}  // namespace nakku
