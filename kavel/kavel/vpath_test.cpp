/*
 * Checks the lexical path helpers on rooted, relative and empty input, with no file system
 * involved.
 */
#include "kavel/kavel/vpath.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

TEST(VPathTest, Clean) {
  // Backslashes are ordinary characters, and ".." counts only as a whole element, so "..a"
  // survives.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"a\\b", "a\\b"},
      {"/a/b/..", "/a"},
      {"abc/", "abc"},
      {"/..a/b", "/..a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanSlashPath(in), want) << in;
}

TEST(VPathTest, DirBaseJoin) {
  EXPECT_EQ(SlashDir("/a/b"), "/a");
  EXPECT_EQ(SlashDir("/a"), "/");
  EXPECT_EQ(SlashDir("a"), ".");
  // A trailing slash makes the last element empty, so the directory is the full path, unlike
  // SlashBase, which ignores it.
  EXPECT_EQ(SlashDir("/a/b/"), "/a/b");
  EXPECT_EQ(SlashBase("/a/b"), "b");
  EXPECT_EQ(SlashBase("/a/b/"), "b");
  EXPECT_EQ(SlashBase("/"), "/");
  EXPECT_EQ(SlashBase(""), ".");
  EXPECT_EQ(SlashJoin("/a", "b/../c"), "/a/c");
  EXPECT_EQ(SlashJoin("", "x"), "x");
}

}  // namespace
}  // namespace kavel
