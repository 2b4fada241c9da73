/*
 * Checks hex in both directions, and which error wins when a text has two faults.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, EncodesAndDecodes) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string_view("")), "");
  struct Case {
    std::string_view text;
    std::string want;  // hex of the decoded bytes, or the error
  };
  // "zz1" has a bad digit and an odd length; the bad digit is the one reported.
  const Case cases[] = {
      {"000fA5Ff", "000fa5ff"},
      {"", ""},
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00\x01"
       "0",
       "encoding/hex: invalid byte: U+0001"},
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const Case& c : cases) {
    // Decoded bytes are encoded again, so success and failure both compare as one string and
    // mixed-case input comes back in lower case.
    auto got = HexDecode(c.text);
    EXPECT_EQ(got ? HexEncode(*got) : got.error().message(), c.want) << c.text;
  }
}

TEST(Hex, AppendsInEitherCase) {
  std::string out = "0x";
  AppendHex(out, std::string_view("\xab\x01", 2), /*upper=*/true);
  EXPECT_EQ(out, "0xAB01");
  // Without the flag the digits are lower-case, and the text already in out stays.
  AppendHex(out, std::string_view("\xcd", 1));
  EXPECT_EQ(out, "0xAB01cd");
}

}  // namespace
}  // namespace base
