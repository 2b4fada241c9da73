#include "skrivo/clients/otfe/otfe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace skrivo::clients::otfe {
namespace {

std::string RandomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Records the largest single write, to show the streams stay bounded.
class CountingWriter : public kavel::Writer {
 public:
  kavel::IOResult Write(std::span<const uint8_t> buf) override {
    largest = std::max(largest, buf.size());
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  std::string out;
  size_t largest = 0;
};

using Fn = base::Status (*)(std::string_view, kavel::Reader&, kavel::Writer&);

std::string Apply(Fn fn, std::string_view pass, const std::string& in, base::Status* st = nullptr) {
  kavel::BytesReader r(in);
  CountingWriter w;
  auto res = fn(pass, r, w);
  if (st)
    *st = res;
  else
    EXPECT_TRUE(res) << res.error().message();
  return w.out;
}

TEST(OtfeAesTest, FormatAndRoundTrip) {
  std::string sealed = Apply(AES256GCMEncrypt, "pw", "");
  EXPECT_EQ(sealed.size(), 44u);
  EXPECT_EQ(Apply(AES256GCMDecrypt, "pw", sealed), "");
  for (size_t size : {size_t{1}, size_t{256 * 1024}, size_t{256 * 1024 + 15}, size_t{3 << 20}}) {
    std::string plain = RandomBytes(size);
    std::string s1 = Apply(AES256GCMEncrypt, "pässword", plain);
    EXPECT_EQ(s1.size(), plain.size() + 44);
    EXPECT_EQ(Apply(AES256GCMDecrypt, "pässword", s1), plain) << size;
  }
  std::string plain = "same content";
  EXPECT_NE(Apply(AES256GCMEncrypt, "pw", plain), Apply(AES256GCMEncrypt, "pw", plain));
}

TEST(OtfeAesTest, WrongKeyDamageAndShortInputFail) {
  std::string sealed = Apply(AES256GCMEncrypt, "right", RandomBytes(5000));
  base::Status st;
  EXPECT_EQ(Apply(AES256GCMDecrypt, "wrong", sealed, &st), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "otfe aes decrypt: open: cipher: message authentication failed");
  for (size_t at : {size_t{0}, size_t{17}, size_t{100}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[at] ^= 0x40;
    EXPECT_EQ(Apply(AES256GCMDecrypt, "right", bad, &st), "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("otfe aes decrypt: open: ")) << at;
  }
  Apply(AES256GCMDecrypt, "right", sealed.substr(0, 20), &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("otfe aes decrypt: read nonce: "));
  Apply(AES256GCMDecrypt, "right", sealed.substr(0, 10), &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("otfe aes decrypt: read salt: "));
  Apply(AES256GCMDecrypt, "right", sealed.substr(0, 35), &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("otfe aes decrypt: open: "));
}

TEST(OtfeAesTest, LargeFilesStreamInBoundedWrites) {
  std::string plain = RandomBytes(8 << 20, 3);
  kavel::BytesReader r(plain);
  CountingWriter sealed;
  ASSERT_TRUE(AES256GCMEncrypt("pw", r, sealed));
  EXPECT_LE(sealed.largest, 1u << 20);
  kavel::BytesReader r2(sealed.out);
  CountingWriter opened;
  ASSERT_TRUE(AES256GCMDecrypt("pw", r2, opened));
  EXPECT_LE(opened.largest, 2 * kHoldBackSize);
  EXPECT_EQ(opened.out, plain);
}

TEST(OtfeOpenPGPTest, RoundTripAndWrongKey) {
  std::string plain = RandomBytes(300000, 5);
  std::string sealed = Apply(OpenPGPEncrypt, "pw", plain);
  EXPECT_NE(sealed, plain);
  EXPECT_EQ(Apply(OpenPGPDecrypt, "pw", sealed), plain);
  base::Status st;
  Apply(OpenPGPDecrypt, "nope", sealed, &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("otfe pgp decrypt: read message: ")) << st.error().message();
  Apply(OpenPGPDecrypt, "pw", "not a message at all", &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("otfe pgp decrypt: read message: "));
}

TEST(OtfeTest, AlgorithmSelection) {
  std::string plain = "abc";
  kavel::BytesReader r(plain);
  CountingWriter w;
  ASSERT_TRUE(Encrypt(7, "pw", r, w));
  EXPECT_EQ(w.out.size(), plain.size() + 44);  // any value but 1 is AES-256-GCM
  EXPECT_EQ(Apply(AES256GCMDecrypt, "pw", w.out), plain);
  kavel::BytesReader r2(plain);
  CountingWriter w2;
  ASSERT_TRUE(Encrypt(1, "pw", r2, w2));
  EXPECT_EQ(Apply(OpenPGPDecrypt, "pw", w2.out), plain);
}

}  // namespace
}  // namespace skrivo::clients::otfe
