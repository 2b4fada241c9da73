/*
 * Computes plain digests and keyed MACs with OpenSSL, choosing the algorithm by a word whose
 * letter case does not matter. HashHex and HmacHex write the raw result as lowercase hex, while
 * HmacMatches goes the other way and decodes the expected hex, so that it compares bytes. An
 * unknown word or a failing OpenSSL call comes back as nullopt, or as false from HmacMatches. No
 * state is kept between calls.
 */
#include "skrivo/internal/digests.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace skrivo::internal {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The SHA-3 words have no separator: "sha3256" is SHA3-256, while "sha3-256" gives nullptr.
const EVP_MD* DigestOf(std::string_view word) {
  const std::string w = Lower(word);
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

// Accepts fewer words than DigestOf: "md5" and "sha1" give nullptr here, so both HMAC functions
// refuse them.
const EVP_MD* HmacDigestOf(std::string_view word) {
  const std::string w = Lower(word);
  if (w == "sha256") return EVP_sha256();
  if (w == "sha512") return EVP_sha512();
  return nullptr;
}

std::string HexOf(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xAF gives 'a' (10), then 'f' (15).
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text decodes to zero bytes, not to nullopt; an odd length or a single non-hex character
// rejects the whole text.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  // Sized for the largest digest, then cut to the length HMAC reports, such as 32 for SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out.data(), &len) == nullptr)
    return std::nullopt;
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
  return HexOf(out, len);
}

std::optional<std::string> HmacHex(std::string_view word, std::string_view key, std::string_view message) {
  const EVP_MD* md = HmacDigestOf(word);
  if (md == nullptr) return std::nullopt;
  auto mac = Hmac(md, key, message);
  if (!mac) return std::nullopt;
  return HexOf(mac->data(), mac->size());
}

bool HmacMatches(std::string_view word, std::string_view key, std::string_view message,
                 std::string_view expected_hex) {
  const EVP_MD* md = HmacDigestOf(word);
  if (md == nullptr) return false;
  auto expected = DecodeHex(expected_hex);
  if (!expected) return false;
  auto mac = Hmac(md, key, message);
  // The comparison below reads mac->size() bytes from both buffers, so the lengths must agree
  // first; a shortened MAC never matches.
  if (!mac || mac->size() != expected->size()) return false;
  // Unlike memcmp, the time taken does not depend on where the bytes first differ.
  return CRYPTO_memcmp(mac->data(), expected->data(), mac->size()) == 0;
}

}  // namespace skrivo::internal
