/*
 * Encrypts and decrypts streams with AES-256-GCM, a chunk at a time. Encryption writes salt and
 * nonce first, then ciphertext, then the tag; decryption reads the first two, rebuilds the same
 * key in NewGCM and leaves the rest to GcmOpener. The tag comes last and the stream's length is
 * not known ahead, so GcmOpener keeps back both the bytes that may be the tag and a limited amount
 * of plaintext.
 */
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "nakku/crypto.h"
#include "skrivo/clients/otfe/otfe.h"

namespace skrivo::clients::otfe {
namespace {

constexpr size_t kChunk = 256 * 1024;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Error Crypto(std::string_view what) {
  return base::Errorf("crypto/aes: {} failed", what);
}

// The same pass phrase and salt give the same key, which is why only the salt has to travel with
// the file.
base::Result<std::array<uint8_t, 32>> DeriveKey(std::string_view pass, std::span<const uint8_t> salt) {
  std::array<uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(),
                        static_cast<int>(salt.size()), kKdfIterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    return base::Fail(Crypto("key derivation"));
  return key;
}

base::Result<CipherCtx> NewGCM(std::string_view pass, std::span<const uint8_t> salt,
                               std::span<const uint8_t> nonce, bool encrypt) {
  ASSIGN_OR_RETURN(auto key, DeriveKey(pass, salt));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(Crypto("context"));
  // The order matters: the cipher is chosen first, then the nonce length is set on it, and only
  // then are key and nonce loaded. The null cipher in the last call keeps the one already chosen.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    return base::Fail(Crypto("init"));
  return ctx;
}

// Reads until buf is full or the source ends; the count read, or the source's failure.
base::Result<size_t> ReadFull(kavel::Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    kavel::IOResult res = r.Read(buf.subspan(got));
    // Counted before the end is tested, so bytes that arrive together with the end of the source
    // are kept.
    got += res.n;
    if (res.eof()) break;
    if (!res.ok()) return base::Fail(res.err);
  }
  return got;
}

base::Status WriteSpan(kavel::Writer& w, std::span<const uint8_t> data) {
  if (data.empty()) return base::Ok();
  kavel::IOResult res = w.Write(data);
  if (!res.ok()) return base::Fail(res.err);
  // A writer that takes fewer bytes without reporting an error still counts as a failure;
  // otherwise the output would have a gap.
  if (res.n != data.size()) return base::Fail(kavel::ErrShortWrite);
  return base::Ok();
}

base::Status ReadExact(kavel::Reader& r, std::span<uint8_t> buf) {
  ASSIGN_OR_RETURN(size_t n, ReadFull(r, buf));
  if (n != buf.size()) return base::Fail(kavel::ErrUnexpectedEOF);
  return base::Ok();
}

}  // namespace

// Salt and nonce are drawn anew on each call, because GCM must not see the same key and nonce
// twice. They are written ahead of the ciphertext since decryption cannot start without them.
base::Status AES256GCMEncrypt(std::string_view passphrase, kavel::Reader& src, kavel::Writer& dst) {
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, kNonceSize> nonce{};
  if (auto st = nakku::ReadRandom(salt); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes encrypt: generate salt: "));
  if (auto st = nakku::ReadRandom(nonce); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes encrypt: generate nonce: "));
  auto ctx = NewGCM(passphrase, salt, nonce, true);
  if (!ctx) return base::Fail(base::Wrapf(ctx.error(), "otfe aes encrypt: new gcm: "));
  if (auto st = WriteSpan(dst, salt); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes encrypt: write salt: "));
  if (auto st = WriteSpan(dst, nonce); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes encrypt: write nonce: "));
  std::vector<uint8_t> in(kChunk), out(kChunk + kTagSize);
  for (;;) {
    auto n = ReadFull(src, in);
    if (!n) return base::Fail(base::Wrapf(n.error(), "otfe aes encrypt: read plaintext: "));
    // Reached when the source is empty or its length is an exact multiple of kChunk. An empty
    // source gives 16 + 12 + 16 = 44 bytes.
    if (*n == 0) break;
    int len = 0;
    if (EVP_EncryptUpdate(ctx->get(), out.data(), &len, in.data(), static_cast<int>(*n)) != 1)
      return base::Fail(base::Wrapf(Crypto("seal"), "otfe aes encrypt: new gcm: "));
    if (auto st = WriteSpan(dst, std::span(out.data(), static_cast<size_t>(len))); !st)
      return base::Fail(base::Wrapf(st.error(), "otfe aes encrypt: write ciphertext: "));
    // A short fill means the source has ended: 600 KiB is read as 256, 256 and 88, and the loop
    // stops there.
    if (*n < in.size()) break;
  }
  int len = 0;
  std::array<uint8_t, kTagSize> tag{};
  // In GCM the final call yields no bytes, so len is not used; it completes the tag, which can be
  // fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx->get(), out.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return base::Fail(base::Wrapf(Crypto("seal"), "otfe aes encrypt: new gcm: "));
  if (auto st = WriteSpan(dst, tag); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes encrypt: write ciphertext: "));
  return base::Ok();
}

namespace {

// Decrypts the sealed stream after salt and nonce; the last kTagSize bytes of the stream are
// the tag, so each chunk keeps its tail back until the next one shows it was not the end.
class GcmOpener {
 public:
  GcmOpener(EVP_CIPHER_CTX* ctx, kavel::Writer& dst) : ctx_(ctx), dst_(dst) {}

  base::Status Run(kavel::Reader& src) {
    // Room for a chunk and a tag, so a full buffer has kChunk bytes that cannot belong to the tag.
    std::vector<uint8_t> buf(kChunk + kTagSize);
    size_t have = 0;  // bytes in buf, the last kTagSize of which may be the tag
    for (;;) {
      auto n = ReadFull(src, std::span(buf).subspan(have));
      if (!n) return base::Fail(base::Wrapf(n.error(), "otfe aes decrypt: read ciphertext: "));
      have += *n;
      // If the stream ends just as the buffer fills, the next round reads 0 bytes, have stays at
      // 16, and those held bytes are the tag.
      const bool end = have < buf.size();
      if (end) break;
      size_t body = have - kTagSize;
      RETURN_IF_ERROR(Update(std::span(buf.data(), body)));
      // Moves the 16 held bytes to the front; the next read continues right behind them.
      std::copy(buf.begin() + static_cast<long>(body), buf.begin() + static_cast<long>(have), buf.begin());
      have = kTagSize;
    }
    // Too short to hold a tag, so it is reported like a failed check.
    if (have < kTagSize) return base::Fail(OpenError());
    RETURN_IF_ERROR(Update(std::span(buf.data(), have - kTagSize)));
    // The tag is checked before the last Flush, so on failure whatever is still in pending_ never
    // reaches the destination.
    RETURN_IF_ERROR(Finish(std::span(buf.data() + have - kTagSize, kTagSize)));
    return Flush();
  }

 private:
  static base::Error OpenError() { return base::Wrapf(nakku::ErrAuthFailed, "otfe aes decrypt: open: "); }

  base::Status Update(std::span<const uint8_t> sealed) {
    if (sealed.empty()) return base::Ok();
    // Kept as an index because the resize may move the buffer.
    size_t at = pending_.size();
    pending_.resize(at + sealed.size());
    int len = 0;
    if (EVP_DecryptUpdate(ctx_, pending_.data() + at, &len, sealed.data(), static_cast<int>(sealed.size())) !=
        1)
      return base::Fail(OpenError());
    pending_.resize(at + static_cast<size_t>(len));
    // Full chunks add 256 KiB each, so the fourth reaches 1 MiB and is flushed before the tag has
    // been seen.
    if (pending_.size() >= kHoldBackSize) return Flush();
    return base::Ok();
  }

  base::Status Finish(std::span<const uint8_t> tag) {
    std::array<uint8_t, kTagSize> t{};
    std::copy(tag.begin(), tag.end(), t.begin());
    int len = 0;
    uint8_t tail[16];
    // The tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), t.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_, tail, &len) != 1)
      return base::Fail(OpenError());
    return base::Ok();
  }

  base::Status Flush() {
    if (auto st = WriteSpan(dst_, pending_); !st)
      return base::Fail(base::Wrapf(st.error(), "otfe aes decrypt: write plaintext: "));
    pending_.clear();
    return base::Ok();
  }

  // Borrowed: the context belongs to AES256GCMDecrypt and outlives this object.
  EVP_CIPHER_CTX* ctx_;
  kavel::Writer& dst_;
  std::vector<uint8_t> pending_;
};

}  // namespace

base::Status AES256GCMDecrypt(std::string_view passphrase, kavel::Reader& src, kavel::Writer& dst) {
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, kNonceSize> nonce{};
  if (auto st = ReadExact(src, salt); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes decrypt: read salt: "));
  if (auto st = ReadExact(src, nonce); !st)
    return base::Fail(base::Wrapf(st.error(), "otfe aes decrypt: read nonce: "));
  // A wrong pass phrase goes unnoticed here; it shows only when the tag check fails.
  auto ctx = NewGCM(passphrase, salt, nonce, false);
  if (!ctx) return base::Fail(base::Wrapf(ctx.error(), "otfe aes decrypt: new gcm: "));
  return GcmOpener(ctx->get(), dst).Run(src);
}

}  // namespace skrivo::clients::otfe
