/*
 * Checks both base64 forms by encoding known inputs, decoding the results back and feeding the
 * decoders malformed text. The inputs cover lengths that leave zero, one and two bytes after the
 * last full group.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, EncodeDecodeAndErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  // The plain strings are read up to their first zero byte, so a case containing one would be cut
  // short.
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64StdEncode(std::string_view(plain)), enc);
    EXPECT_EQ(*Base64StdDecode(enc), plain);
  }
  EXPECT_EQ(*Base64StdDecode("Zm9v\r\nYg=="), "foob");
  // In order: no padding, half the padding, too few symbols, padding after a full group, data
  // after padding, and a byte outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zm9\x01"}) {
    EXPECT_FALSE(Base64StdDecode(bad).has_value()) << bad;
  }
}

TEST(Base64URL, EncodeDecodeAndErrors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},           {"f", "Zg"},
                                                       {"fo", "Zm8"},      {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg"}, {"\xff\xfe\xfd", "__79"},
                                                       {"\xfb\xff", "-_8"}};
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64URLEncode(plain), enc);
    EXPECT_EQ(*Base64URLDecode(enc), plain);
  }
  // Padding, the standard alphabet, a lone symbol and non-zero unused bits are refused.
  for (const char* bad : {"Zg==", "//4", "Z", "Zm9vY", "Zh", "Zm9"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace base
