/*
 * Runs directory listing, glob listing and pattern matching against real files in a temporary
 * folder. The DirTest cases create entries, list them through BufferedReadDir or a reader of their
 * own, and compare names, sizes and link flags. Pattern rules that need no files are checked as a
 * table on MatchPattern.
 */
#include "nakku/dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/testing/temp_dir.h"
#include "nakku/glob.h"

namespace nakku {
namespace {

class DirTest : public ::testing::Test {
 protected:
  // Has to stay declared above root_, which is initialised from it; members are constructed in
  // declaration order.
  base::testing::TempDir tmp_;

  void Touch(const std::string& rel, size_t size = 0) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test looks at its size.
    std::ofstream(root_ + "/" + rel) << std::string(size, 'x');
  }
  static std::vector<std::string> Names(const std::vector<DirEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
  }

  const std::string root_ = tmp_.path();
};

// The reader's first Next already reports ErrEndOfListing here, and BufferedReadDir must turn that
// into an empty success.
TEST_F(DirTest, EmptyDirectoryGivesEmptyList) {
  auto got = BufferedReadDir(root_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(DirTest, ManyEntriesComeInSeveralBatches) {
  for (int i = 0; i < 2500; i++) Touch("f" + std::to_string(i));
  // The extra slashes and dot make the listing depend on the path being cleaned first.
  auto got = BufferedReadDir(root_ + "//./");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2500u);
  const auto listed = Names(*got);
  // With 2500 entries listed, 2500 distinct names prove that none was repeated or lost between
  // batches.
  const std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names.size(), 2500u);
  EXPECT_TRUE(names.contains("f0") && names.contains("f2499"));

  // The reader hands out at most n per call and signals the end with no entries.
  auto reader = BufferedDirReader::Open(root_);
  ASSERT_TRUE(reader.has_value());
  std::vector<size_t> batches;
  for (;;) {
    auto b = (*reader)->Next(1000);
    if (!b) {
      EXPECT_TRUE(b.error().Is(ErrEndOfListing));
      break;
    }
    batches.push_back(b->size());
  }
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_TRUE((*reader)->Close().has_value());
}

TEST_F(DirTest, EntriesAreDescribedWithoutFollowingLinks) {
  Touch("data", 7);
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  // The relative target is resolved from the link's own folder, so it points to the file created
  // above.
  ASSERT_EQ(::symlink("data", (root_ + "/link").c_str()), 0);
  auto got = BufferedReadDir(root_);
  ASSERT_TRUE(got.has_value());
  // The system gives entries in no promised order, so they are sorted before being compared by
  // position.
  std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(Names(*got), (std::vector<std::string>{"data", "link", "sub"}));
  EXPECT_EQ((*got)[0].size, 7);
  EXPECT_FALSE((*got)[0].is_dir);
  EXPECT_TRUE(S_ISREG((*got)[0].mode));
  EXPECT_TRUE((*got)[1].is_symlink);
  EXPECT_TRUE((*got)[2].is_dir);
  EXPECT_GT((*got)[0].mtime.time_since_epoch().count(), 0);
}

TEST_F(DirTest, ErrorsComeBackUnchanged) {
  Touch("file.txt");
  auto not_dir = BufferedReadDir(root_ + "/file.txt");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "not a directory: " + root_ + "/file.txt");

  auto missing = BufferedReadDir(root_ + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ENOENT);

  auto reader = BufferedDirReader::Open(root_);
  ASSERT_TRUE(reader.has_value());
  auto zero = (*reader)->Next(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "limit must be greater than 0");
  EXPECT_TRUE((*reader)->Close().has_value());
  // The first Close gave up the handle, so the second finds none and reports EINVAL.
  auto again = (*reader)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), EINVAL);
}

TEST_F(DirTest, GlobGivesSortedMatchesFollowingLinks) {
  for (const char* n : {"c.txt", "a.txt", "b.log", "b.txt"}) Touch(n, 3);
  ASSERT_EQ(::symlink("a.txt", (root_ + "/z.txt").c_str()), 0);
  auto got = BufferedReadDir(root_ + "/*.txt");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "z.txt"}));
  // The link is described as its target: not a symlink, and 3 bytes long like a.txt. A plain
  // directory listing would flag it as a link instead.
  EXPECT_FALSE(got->back().is_symlink);
  EXPECT_EQ(got->back().size, 3);

  // A pattern without matches is an empty success, unlike a missing directory, which is an error.
  auto none = BufferedReadDir(root_ + "/*.none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The star is what sends this path to Glob, where the unclosed bracket is then rejected.
  auto bad = BufferedReadDir(root_ + "/[a*.txt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrBadPattern));

  // The pattern error must be reported even though there is no folder to match against.
  auto bad_no_dir = BufferedReadDir("/no/such/dir/[*");
  ASSERT_FALSE(bad_no_dir.has_value());
  EXPECT_TRUE(bad_no_dir.error().Is(ErrBadPattern));
}

TEST_F(DirTest, GlobAcrossFolders) {
  // Folders and files are created out of order so that the sorted result cannot come from creation
  // order. "x?" takes x1 and x2 but leaves y out.
  for (const char* d : {"x2", "x1", "y"}) ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0755), 0);
  for (const char* f : {"x1/b", "x1/a", "x2/a", "y/a"}) Touch(f);
  auto got = Glob(root_ + "/x?/*");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{root_ + "/x1/a", root_ + "/x1/b", root_ + "/x2/a"}));
}

TEST(MatchPattern, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // The rows fix that wildcards do not cross a slash, that a leading dot is nothing special, that
  // "ä" counts as one character despite its two bytes, and that a backslash is an ordinary
  // character by default.
  const Case cases[] = {
      {"*.txt", "a.txt", true},   {"*.txt", "a.txt.bak", false},
      {"*", ".hidden", true},     {"a?c", "abc", true},
      {"a?c", "a/c", false},      {"*", "a/b", false},
      {"[a-c]x", "bx", true},     {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},    {"[ä]", "ä", true},
      {"a\\b", "a\\b", true},     {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false}, {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    auto got = MatchPattern(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
  // "x*[" already fails to match "zzz" at its first letter, yet must still be an error: a
  // malformed pattern is reported whether or not the name gets that far.
  for (const char* bad : {"[", "[a", "[]", "[a-]", "x*[", "[z-"}) {
    auto got = MatchPattern(bad, "zzz");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrBadPattern));
  }
  // Virtual paths escape with a backslash.
  EXPECT_TRUE(*MatchPattern("a\\*", "a*", true));
  // The escaped star stands only for itself, so it does not match "b".
  EXPECT_FALSE(*MatchPattern("a\\*", "ab", true));
  // A trailing backslash has nothing left to escape, which makes the pattern malformed.
  EXPECT_FALSE(MatchPattern("a\\", "a", true).has_value());
}

}  // namespace
}  // namespace nakku
