/*
 * Checks the sealed format, its failure modes, the HMACs and the random source. Round trips show
 * that the two directions agree, while stored vectors pin the format itself. The failure tests
 * alter, shorten or re-encode sealed bytes to reach each error separately, and a death test covers
 * the path that ends the process.
 */
#include "nakku/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/base64.h"
#include "base/hex.h"

namespace nakku {
namespace {

// The stored texts in FixedVectors open only under this key text, so it cannot change without
// replacing them.
constexpr char kKey[] = "entropy-key-text";

TEST(EncryptString, RoundTrip) {
  for (std::string plain :
       {std::string(), std::string("a"), std::string("secret <&> ü"), std::string(5000, 'x')}) {
    auto enc = EncryptString(plain, kKey);
    ASSERT_TRUE(enc.has_value());
    // nonce + ciphertext + tag, base64 with padding
    EXPECT_EQ(enc->size(), 4 * ((plain.size() + 28 + 2) / 3));
    auto dec = DecryptString(*enc, kKey);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(*dec, plain);
  }
  auto empty = EncryptString("", kKey);
  // Nonce and tag alone are 28 bytes, which padding rounds up to ten groups of three, and each
  // group becomes four characters.
  EXPECT_EQ(empty->size(), 40u);
  // Equal inputs must still differ in output, because each call draws its own nonce.
  EXPECT_NE(*EncryptString("same", kKey), *EncryptString("same", kKey));
}

// A change made to both directions at once would still pass a round trip, but would leave texts
// already stored unreadable; these vectors catch it.
TEST(DecryptString, FixedVectors) {
  // Made once by this code, and one by an independent AES-GCM implementation (nonce 00..0b).
  struct Case {
    const char* encrypted;
    const char* plain;
  };
  const Case cases[] = {
      {"jSl5Q+swcwbNBwvOCwM5jiim8MBNr/6oM7BiCGyRwKsq8PGALpw1DmyfzIPpvEHN+aO/Tl61HIzlDpMepso=",
       "movrit fixed vector: s3cr3t <&> \xC3\xBC"},
      {"qu85MMtfbWi97errIMnlSK/GonqWjCU3BuHT8Q==", ""},
      {"AAECAwQFBgcICQoLKHCUxG/7tUg4DnlT1uElq6Xgb1Y83/qv4B7daveqAKNWqPfthIs25dUV0hYmpNtUmw==",
       "hello from another implementation"},
  };
  for (const auto& c : cases) {
    auto dec = DecryptString(c.encrypted, kKey);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(*dec, c.plain);
  }
}

TEST(Seal, IsTheFormUnderEncryptString) {
  const SealKey key = DeriveSealKey(kKey);
  auto sealed = Seal(key, "payload");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 7u + kSealNonceSize + kSealTagSize);
  EXPECT_EQ(*DecryptString(base::Base64StdEncode(*sealed), kKey), "payload");

  // Starts non-empty to show that Unseal replaces what the buffer held instead of appending to it.
  std::string plain = "left over";
  ASSERT_TRUE(Unseal(key, *base::Base64StdDecode(*EncryptString("x", kKey)), plain));
  EXPECT_EQ(plain, "x");
  std::string altered = *sealed;
  // The last byte belongs to the tag, so the ciphertext is intact and only the verification can
  // fail.
  altered.back() ^= 0x01;
  EXPECT_TRUE(Unseal(key, altered, plain).error().Is(ErrAuthFailed));
  EXPECT_TRUE(plain.empty());  // nothing of a failed opening is left behind
}

TEST(DecryptString, Failures) {
  const std::string enc = *EncryptString("payload", kKey);
  auto wrong_key = DecryptString(enc, "other key");
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(wrong_key.error().Is(ErrAuthFailed));
  EXPECT_EQ(wrong_key.error().message(), "cipher: message authentication failed");

  // Every single altered byte is caught.
  const std::string raw = *base::Base64StdDecode(enc);
  // The 35 bytes cover nonce, ciphertext and tag in turn. The length stays the same and the bytes
  // are encoded again, so neither the size checks nor the base64 decoder can be what rejects them.
  for (size_t i = 0; i < raw.size(); i++) {
    std::string altered = raw;
    altered[i] ^= 0x01;
    auto got = DecryptString(base::Base64StdEncode(altered), kKey);
    ASSERT_FALSE(got.has_value()) << i;
    EXPECT_TRUE(got.error().Is(ErrAuthFailed)) << i;
  }

  // One byte short of a nonce, the longest input that still counts as malformed.
  auto short_text = DecryptString(base::Base64StdEncode(std::string(11, 'a')), kKey);
  ASSERT_FALSE(short_text.has_value());
  EXPECT_TRUE(short_text.error().Is(ErrMalformedCiphertext));
  EXPECT_EQ(short_text.error().message(), "malformed ciphertext");

  // Room for a nonce but not for a tag.
  auto no_tag = DecryptString(base::Base64StdEncode(std::string(20, 'a')), kKey);
  ASSERT_FALSE(no_tag.has_value());
  EXPECT_TRUE(no_tag.error().Is(ErrAuthFailed));

  // The space at index 3 is the first character outside the base64 alphabet; the decoder's own
  // error comes through unchanged.
  auto not_b64 = DecryptString("not base64!", kKey);
  ASSERT_FALSE(not_b64.has_value());
  EXPECT_EQ(not_b64.error().message(), "illegal base64 data at input byte 3");
}

TEST(Hmac, RFC4231Case2) {
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(base::HexEncode(HmacSHA256(key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(base::HexEncode(HmacSHA512(key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
}

TEST(MustRandom, FillsTheBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  MustRandom(a);
  MustRandom(b);
  // Two independent 64-byte fills are equal with a chance of 1 in 2^512, so a match means the
  // buffer was not filled.
  EXPECT_NE(a, b);
}

TEST(MustRandomDeathTest, FailingSourceEndsTheProcess) {
  auto failing = [](std::span<uint8_t>) -> base::Status { return base::Fail(base::Error("entropy gone")); };
  std::array<uint8_t, 8> buf{};
  // The statement runs in a child process whose standard error is matched against the pattern. The
  // pattern ends with the source's own message, showing that the cause is passed on.
  EXPECT_DEATH(
      internal::MustRandomFrom(buf, failing),
      "^nakku: the system random source failed; no predictable value is used in its place: entropy gone");
}

}  // namespace
}  // namespace nakku
