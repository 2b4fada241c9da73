/*
 * Pins the exact strings the key functions return, with the edge cases of slashes, dots and cuts,
 * and checks ParseClientUrl on one full URL and one malformed one. The tests need no store or
 * network.
 */
#include "skrivo/clients/objstore/keys.h"

#include <gtest/gtest.h>

#include "skrivo/clients/objstore/url.h"

namespace skrivo::clients::objstore {
namespace {

TEST(ObjectKeys, JoinAndFolderPrefixes) {
  EXPECT_EQ(Key({"/a/", "b"}), "a/b");
  EXPECT_EQ(Key({"", "x"}), "x");
  EXPECT_EQ(Key({"/"}), "");
  EXPECT_EQ(Key({"a", "//b/./c//"}), "a/b/./c//");  // nothing else is cleaned
  EXPECT_EQ(DirKey("/docs"), "docs/");
  EXPECT_EQ(DirKey("/"), "");
  // A dot is an ordinary name to DirKey, while SplitPattern resolves it.
  EXPECT_EQ(DirKey("."), "./");
  EXPECT_EQ(DirKey("a/b/"), "a/b/");
}

TEST(ObjectKeys, UploadKeysAndPatterns) {
  // With three elements, cut 1 drops "in", but cut 3 reaches the count, so nothing is cut and the
  // whole path stays.
  struct Case {
    const char* rel;
    int64_t cut;
    bool with_path;
    const char* want;
  } cases[] = {
      {"in\\2024\\b.csv", 0, true, "out/in/2024/b.csv"},
      {"in/2024/b.csv", 1, true, "out/2024/b.csv"},
      {"in/2024/b.csv", 3, true, "out/in/2024/b.csv"},
      {"in/2024/b.csv", 0, false, "out/b.csv"},
      {"//a//b", 0, true, "out/a/b"},
  };
  // The folder is "/out" in each case, so the loss of its leading slash is checked along with the
  // relative path.
  for (const auto& c : cases) EXPECT_EQ(UploadKey(c.rel, "/out", c.cut, c.with_path), c.want) << c.rel;
  EXPECT_EQ(SplitPattern("/d/*.csv"), std::make_pair(std::string("d"), std::string("*.csv")));
  EXPECT_EQ(SplitPattern("/report.csv"), std::make_pair(std::string(""), std::string("report.csv")));
  EXPECT_EQ(SplitPattern("report.csv"), std::make_pair(std::string(""), std::string("report.csv")));
  EXPECT_EQ(SplitPattern("a/../b/./c/x*"), std::make_pair(std::string("b/c"), std::string("x*")));
  EXPECT_EQ(SplitPattern("/../../x"), std::make_pair(std::string(""), std::string("x")));
  EXPECT_EQ(SplitPattern("/d/sub/"), std::make_pair(std::string("d"), std::string("sub")));
}

TEST(ClientUrls, SchemeHostPathAndQuery) {
  auto u = ParseClientUrl("S3://backups/sub/dir?region=eu-west-1&pathStyle=true&x=a%20b");
  ASSERT_TRUE(u);
  // The URL spells the scheme "S3", so this also shows that case does not matter.
  EXPECT_TRUE(SchemeIs(*u, "s3"));
  EXPECT_EQ(u->host, "backups");
  EXPECT_EQ(u->path, "/sub/dir");
  EXPECT_EQ(u->Query("region"), "eu-west-1");
  EXPECT_EQ(u->Query("pathStyle"), "true");
  EXPECT_EQ(u->Query("x"), "a b");
  EXPECT_EQ(u->Query("missing"), "");
  EXPECT_FALSE(ParseClientUrl("::not a url"));
}

}  // namespace
}  // namespace skrivo::clients::objstore
