/*
 * Computes hashes and HMACs with OpenSSL, chosen by an algorithm word, and gives them as hex text.
 * HashHex looks the word up in DigestOf, while HmacHex and HmacMatches use the shorter list in
 * HmacDigestOf and share the Hmac helper. An unknown word is not an error of its own: it yields
 * nullopt, or false from HmacMatches.
 */
#include "skrivo/api/encoding/digests.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/hex.h"
#include "nakku/utf8.h"

namespace skrivo::api::encoding {
namespace {

const EVP_MD* DigestOf(std::string_view word) {
  // Case is ignored but spelling is exact: "SHA256" matches, "sha-256" does not.
  const std::string w = nakku::ToLower(word);
  if (w == "md5") return EVP_md5();
  if (w == "sha1") return EVP_sha1();
  if (w == "sha256") return EVP_sha256();
  if (w == "sha384") return EVP_sha384();
  if (w == "sha512") return EVP_sha512();
  if (w == "sha3256") return EVP_sha3_256();
  if (w == "sha3384") return EVP_sha3_384();
  if (w == "sha3512") return EVP_sha3_512();
  return nullptr;
}

const EVP_MD* HmacDigestOf(std::string_view word) {
  const std::string w = nakku::ToLower(word);
  if (w == "sha256") return EVP_sha256();
  if (w == "sha512") return EVP_sha512();
  return nullptr;
}

std::optional<std::vector<uint8_t>> Hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &len) == nullptr)
    return std::nullopt;
  // The buffer starts at the largest digest size and is cut to the real one, 32 bytes for SHA-256,
  // so callers can rely on size().
  out.resize(len);
  return out;
}

}  // namespace

std::optional<std::string> HashHex(std::string_view word, std::string_view data) {
  const EVP_MD* md = DigestOf(word);
  if (md == nullptr) return std::nullopt;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return std::nullopt;
  return base::HexEncode(std::span<const uint8_t>(out, len));
}

std::optional<std::string> HmacHex(std::string_view word, std::string_view key, std::string_view message) {
  const EVP_MD* md = HmacDigestOf(word);
  if (md == nullptr) return std::nullopt;
  auto mac = Hmac(md, key, message);
  if (!mac) return std::nullopt;
  return base::HexEncode(*mac);
}

bool HmacMatches(std::string_view word, std::string_view key, std::string_view message,
                 std::string_view expected_hex) {
  const EVP_MD* md = HmacDigestOf(word);
  if (md == nullptr) return false;
  auto expected = base::HexDecode(expected_hex);
  if (!expected) return false;
  auto mac = Hmac(md, key, message);
  // The lengths must agree before the comparison, which reads mac->size() bytes from both buffers.
  if (!mac || mac->size() != expected->size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how many leading bytes matched. An ordinary memcmp or == would lose that.
  return CRYPTO_memcmp(mac->data(), expected->data(), mac->size()) == 0;
}

}  // namespace skrivo::api::encoding
