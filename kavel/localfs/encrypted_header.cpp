/*
 * Builds and parses the fixed header in front of each stored file, derives the file's key and
 * works out plain sizes. On writing, a salt from NewCryptSalt goes into CryptHeaderBytes and
 * DeriveCryptKey; on reading, ReadCryptHeader returns that salt so the same pass phrase gives the
 * same key. ReadCryptHeader leaves the source at the first byte of the DARE stream. CryptPlainSize
 * needs only the stored size, not the content.
 */
#include "kavel/localfs/encrypted_header.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

#include "kavel/localfs/dare_stream.h"

namespace kavel::localfs {

const base::Error ErrUnrecognizedFormat("unrecognized file format");

base::Result<CryptSalt> NewCryptSalt() {
  CryptSalt salt;
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) return base::Fail(base::Error("random source failed"));
  return salt;
}

base::Result<CryptSalt> ReadCryptHeader(Reader& src) {
  uint8_t head[4];
  IOResult r = ReadFull(src, {head, 3});
  // Zero bytes read keeps the plain EOF, so an empty source can be told from one cut off inside
  // the magic.
  if (!r.err.ok()) return base::Fail(r.eof() && r.n > 0 ? ErrUnexpectedEOF : r.err);
  if (std::memcmp(head, kCryptMagic, 3) != 0) return base::Fail(ErrUnrecognizedFormat);
  // The magic is checked before anything more is read, so a short foreign file of three bytes or
  // more is reported as unrecognized, not as truncated.
  r = ReadFull(src, {head + 3, 1});
  if (!r.err.ok()) return base::Fail(r.eof() ? ErrUnexpectedEOF : r.err);
  if (head[3] != kCryptVersion) return base::Fail(base::Errorf("unsupported crypt version {}", int(head[3])));
  CryptSalt salt;
  r = ReadFull(src, salt);
  if (!r.err.ok()) return base::Fail(r.eof() ? ErrUnexpectedEOF : r.err);
  return salt;
}

std::array<uint8_t, kCryptHeaderSize> CryptHeaderBytes(const CryptSalt& salt) {
  std::array<uint8_t, kCryptHeaderSize> out;
  std::memcpy(out.data(), kCryptMagic, 3);
  out[3] = kCryptVersion;
  std::memcpy(out.data() + 4, salt.data(), salt.size());
  return out;
}

base::Result<DareKey> DeriveCryptKey(std::string_view pass_phrase, const CryptSalt& salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can be dropped at once;
  // freeing null does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return base::Fail(base::Error("HKDF is not available"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(pass_phrase.data()),
                                        pass_phrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  DareKey key;
  const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    // A failed derivation may have left partial key bytes in the buffer.
    OPENSSL_cleanse(key.data(), key.size());
    return base::Fail(base::Error("HKDF key derivation failed"));
  }
  return key;
}

int64_t CryptPlainSize(int64_t stored_size) {
  constexpr int64_t kHeader = int64_t(kCryptHeaderSize);
  constexpr int64_t kPackage = int64_t(kDareMaxPackage);
  constexpr int64_t kPayload = int64_t(kDareMaxPayload);
  constexpr int64_t kOverhead = int64_t(kDareOverhead);
  if (stored_size < kHeader) return stored_size;
  const int64_t body = stored_size - kHeader;
  // 2^32 full packages: no valid stream is longer.
  if (body > (int64_t(1) << 32) * kPayload + (int64_t(1) << 32) * kOverhead) return body;
  const int64_t packages = body / kPackage;
  const int64_t rest = body - packages * kPackage;
  if (rest == 0) return packages * kPayload;
  // The short last package carries a full overhead too. Stored 65637: body 65601, one full
  // package, rest 33, so 65601 - 32 * 2 = 65537.
  if (rest > kOverhead) return body - kOverhead * (packages + 1);
  return body;
}

}  // namespace kavel::localfs
