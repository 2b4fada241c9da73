#include "nakku/cloudsign/uri_encode.h"

#include <gtest/gtest.h>

namespace nakku::cloudsign {
namespace {

TEST(UriEncode, EncodesAllButUnreserved) {
  EXPECT_EQ(UriEncode("a b/c%d~e.f_g-h"), "a%20b%2Fc%25d~e.f_g-h");
  EXPECT_EQ(UriEncode("a b/c", true), "a%20b/c");
  EXPECT_EQ(UriEncode("\xc3\xa9+="), "%C3%A9%2B%3D");
}

TEST(UriEncode, DecodeRoundTripsAndKeepsStrayPercent) {
  EXPECT_EQ(UriDecode(UriEncode("dir/ä ö%&=?")), "dir/ä ö%&=?");
  EXPECT_EQ(UriDecode("100%"), "100%");
  EXPECT_EQ(UriDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(UriDecode("a+b"), "a+b");
}

}  // namespace
}  // namespace nakku::cloudsign
