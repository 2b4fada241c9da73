#include "nakku/url.h"

#include <gtest/gtest.h>

namespace nakku {
namespace {

TEST(Url, SplitsTargetUrls) {
  auto u = ParseUrl("SFTP://b%40b:p%3Aw@[::1]:2222/in/a%20b/?privateKey=x+y&maxRetries=5");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "sftp");
  EXPECT_EQ(u->user, "b@b");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "2222");
  EXPECT_EQ(u->path, "/in/a b/");
  EXPECT_EQ(QueryValue(u->query, "privateKey"), "x y");
  EXPECT_EQ(QueryValue(u->query, "maxRetries"), "5");
  EXPECT_EQ(QueryValue(u->query, "none"), std::nullopt);

  auto empty_pass = ParseUrl("sftp://bob:@host/");
  ASSERT_TRUE(empty_pass.has_value());
  EXPECT_TRUE(empty_pass->has_password);
  EXPECT_EQ(empty_pass->password, "");
  auto no_user = ParseUrl("ferrox://docs");
  ASSERT_TRUE(no_user.has_value());
  EXPECT_FALSE(no_user->has_user);
  EXPECT_FALSE(no_user->has_password);
  EXPECT_EQ(no_user->host, "docs");
  EXPECT_EQ(no_user->path, "/");
  EXPECT_FALSE(ParseUrl("not a url").has_value());

  EXPECT_EQ(SecretInUrl("sftp://u:p@h/", {"privateKey"}), "password");
  EXPECT_EQ(SecretInUrl("sftp://u:@h/?privateKey=&privateKeyPass=x", {"privateKey", "privateKeyPass"}),
            "privateKeyPass");
  EXPECT_EQ(SecretInUrl("sftp://u@h/?hostKeyFingerprint=x", {"privateKey"}), "");
}

TEST(Url, PercentEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("../x?y=1#&+ é"), "..%2Fx%3Fy%3D1%23%26%2B%20%C3%A9");
  EXPECT_EQ(PercentDecode(PercentEncode("../x?y=1#&+ é"), false), "../x?y=1#&+ é");
}

}  // namespace
}  // namespace nakku
