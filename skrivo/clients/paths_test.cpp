#include "skrivo/clients/paths.h"

#include <gtest/gtest.h>

#include "skrivo/clients/versions.h"

namespace skrivo::clients {
namespace {

TEST(PathsTest, RelPath) {
  EXPECT_EQ(RelPath("/data", "/data/in/a.txt"), "in/a.txt");
  EXPECT_EQ(RelPath("/data/*", "/data/x/x.csv"), "../x/x.csv");
  EXPECT_EQ(RelPath("/data", "/data"), ".");
  EXPECT_EQ(RelPath(".", "a/b"), "a/b");
  EXPECT_EQ(RelPath("/a", "b"), "");
}

TEST(PathsTest, BuildTargetPath) {
  struct Case {
    const char* rel;
    int64_t cut;
    bool with_path;
    const char* want;
  } cases[] = {
      {"in/sub/b.txt", 0, false, "/F/b.txt"},      {"in/sub/b.txt", 0, true, "/F/in/sub/b.txt"},
      {"in/sub/b.txt", 1, true, "/F/sub/b.txt"},   {"in/sub/b.txt", 3, true, "/F/in/sub/b.txt"},
      {"in\\win\\c.txt", 1, true, "/F/win/c.txt"}, {"in\\win\\c.txt", 0, false, "/F/c.txt"},
      {"../x/x.csv", 0, true, "/x/x.csv"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildTargetPath(c.rel, "/F", c.cut, c.with_path), c.want) << c.rel;
  EXPECT_EQ(BuildTargetPath("a/b", "", 0, true), "a/b");
}

TEST(PathsTest, MaskAndTypeFilter) {
  EXPECT_TRUE(MatchesMask("*", "a.txt"));
  EXPECT_TRUE(MatchesMask("a?[0-9].csv", "ab7.csv"));
  EXPECT_FALSE(MatchesMask("a[^b]", "ab"));
  EXPECT_TRUE(MatchesMask("\\*", "*"));
  EXPECT_FALSE(MatchesMask("", "a"));
  EXPECT_FALSE(MatchesMask("[abc", "a"));  // malformed matches nothing
  EXPECT_TRUE(PassesTypeFilter(1, false));
  EXPECT_FALSE(PassesTypeFilter(1, true));
  EXPECT_FALSE(PassesTypeFilter(2, false));
  EXPECT_TRUE(PassesTypeFilter(7, true));
}

TEST(VersionsTest, StampNamesAndPruning) {
  using namespace std::chrono;
  TimePoint t = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9} + milliseconds{450};
  EXPECT_EQ(VersionStamp(t), "20240229-230509-000");
  EXPECT_TRUE(IsVersionOf("a.txt.20240229-230509-000", "a.txt"));
  EXPECT_TRUE(IsVersionOf("a.txt.20240229-230509-000-2", "a.txt"));
  EXPECT_FALSE(IsVersionOf("a.txt.gz.20240229-230509-000", "a.txt"));
  EXPECT_FALSE(IsVersionOf("a.txt.", "a.txt"));
  EXPECT_EQ(FreeVersionName("n", t, [](const std::string& s) { return s == "n.20240229-230509-000"; }),
            "n.20240229-230509-000-1");

  std::vector<VersionEntry> entries = {
      {"a.txt.20240101-000003-000", t + seconds(3)},
      {"a.txt.20240101-000001-000", t + seconds(1)},
      {"a.txt.gz.20240101-000000-000", t},
      {"a.txt.20240101-000002-000", t + seconds(2)},
      {"other", t},
  };
  EXPECT_EQ(VersionsToPrune(entries, "a.txt", 1),
            (std::vector<std::string>{"a.txt.20240101-000001-000", "a.txt.20240101-000002-000"}));
  EXPECT_TRUE(VersionsToPrune(entries, "a.txt", 3).empty());
  EXPECT_TRUE(VersionsToPrune(entries, "a.txt", 0).empty());
}

}  // namespace
}  // namespace skrivo::clients
