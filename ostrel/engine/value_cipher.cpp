#include "ostrel/engine/value_cipher.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace ostrel::engine {

const base::Error ErrMalformedCiphertext("malformed ciphertext");
const base::Error ErrAuthentication("cipher: message authentication failed");

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

}  // namespace

ValueCipher::ValueCipher(std::string_view passphrase, int cache_entries, int small_limit)
    : small_limit_(static_cast<size_t>(small_limit)), encrypted_cache_(cache_entries) {
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), key_.data());
}

base::Result<std::string> ValueCipher::Encrypt(std::string_view plaintext) {
  if (plaintext.size() >= small_limit_) return Seal(plaintext);
  if (auto hit = encrypted_cache_.Get(plaintext)) return std::move(*hit);
  ASSIGN_OR_RETURN(std::string sealed, Seal(plaintext));
  encrypted_cache_.Put(plaintext, sealed);
  return sealed;
}

base::Result<std::string> ValueCipher::Seal(std::string_view plaintext) const {
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, static_cast<int>(kNonceSize)) != 1) return base::Fail(OpenSSLError("random source"));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSSLError("cipher"));
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), o) != 1) {
    return base::Fail(OpenSSLError("cipher"));
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return base::Fail(OpenSSLError("cipher"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          o + kNonceSize + plaintext.size()) != 1) {
    return base::Fail(OpenSSLError("cipher"));
  }
  return out;
}

base::Status ValueCipher::Open(std::string_view stored, std::string& plaintext) const {
  if (stored.size() < kNonceSize) return base::Fail(ErrMalformedCiphertext);
  if (stored.size() < kSealOverhead) return base::Fail(ErrAuthentication);
  const auto* in = reinterpret_cast<const unsigned char*>(stored.data());
  const size_t body = stored.size() - kSealOverhead;
  plaintext.resize(body);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSSLError("cipher"));
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), in) != 1) {
    return base::Fail(OpenSSLError("cipher"));
  }
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(body)) != 1) {
    return base::Fail(ErrAuthentication);
  }
  // The tag is read-only input; OpenSSL's interface takes it through a non-const pointer.
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + body, in + stored.size(), tag);
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    ERR_clear_error();
    plaintext.clear();
    return base::Fail(ErrAuthentication);
  }
  return base::Ok();
}

}  // namespace ostrel::engine
