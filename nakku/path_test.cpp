/*
 * Checks the lexical path functions against tables of inputs and expected results, and the
 * existence tests against real entries in a temporary directory. Two small row types serve the
 * tables, one for cleaning and one for containment, and each loop prints the failing input. One
 * further test checks properties instead of fixed results: cleaning twice equals cleaning once,
 * and no volume appears from nowhere.
 */
#include "nakku/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/testing/temp_dir.h"

namespace nakku {
namespace {

// The inputs are C strings, so a path with a NUL inside cannot be written as a row.
struct CleanCase {
  const char* in;
  const char* want;
};

// The input is rooted before it is cleaned, so climbs stop at "/": "../../etc" becomes
// "/../../etc" and then "/etc". In "/..a/b" the dots are followed by a letter, so "..a" is an
// ordinary name and stays.
TEST(BetterPathCleaner, Table) {
  const CleanCase cases[] = {
      {"", "/"},
      {".", "/"},
      {"/", "/"},
      {"a\\b\\..\\c", "/a/c"},
      {"../../etc", "/etc"},
      {"/a//b/", "/a/b"},
      {"\\\\server\\share", "/server/share"},
      {"a/./b/../../..", "/"},
      {"/..a/b", "/..a/b"},
      {"x/y/", "/x/y"},
  };
  for (const auto& c : cases) {
    auto got = BetterPathCleaner(c.in);
    // Stops the test here on an error, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The volume is set aside before cleaning, so ".." cannot eat into "C:" or a share, and the drive
// letter keeps its case. "..\x" has no volume, becomes "\..\x" and then "\x".
TEST(BetterFilepathCleaner, Table) {
  const CleanCase cases[] = {
      {"C:\\", "C:\\"},
      {"C:\\Data\\", "C:\\Data"},
      {"C:/Data/./x//y/..", "C:\\Data\\x"},
      {"C:\\..\\..\\Windows", "C:\\Windows"},
      {"c:\\a\\b\\..\\..\\..", "c:\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\dir\\..\\f.txt", "\\\\host\\share\\f.txt"},
      {"//host/share/a/", "\\\\host\\share\\a"},
      // Not absolute: put under "\" first.
      {"rel\\x", "\\rel\\x"},
      {"..\\x", "\\x"},
  };
  for (const auto& c : cases) {
    auto got = BetterFilepathCleaner(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Cleaning twice gives what cleaning once gave, and a path without a volume never gains one
// (a relative path must not turn into a drive or a share).
TEST(WindowsCleaners, IdempotentAndNeverInventAVolume) {
  // These inputs sit near the edge of being a volume. "\\host" lacks a share name and "\\.\pipe\x"
  // has a dot as host, so neither counts as a share, and cleaning must not leave two leading
  // separators that would make one.
  const char* inputs[] = {"",          "a\\..\\C:\\x",  "a/../C:",        "x:y\\z",          "\\host\\share",
                          "/host/share/f", "\\\\host",    "C:",             "C:a\\..\\..",     "..\\..\\x",
                          "\\\\host\\share\\..", "C:\\a\\..", ".\\C:\\x",  "\\\\.\\pipe\\x"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    const std::string once = CleanWindowsPath(in);
    EXPECT_EQ(CleanWindowsPath(once), once);
    // Inputs that do carry a volume, such as "C:a\..\..", are held only to the repeat check.
    if (WindowsVolumeNameLen(in) == 0) {
      EXPECT_EQ(WindowsVolumeNameLen(once), 0u) << once;
    }
    auto better = BetterFilepathCleaner(in);
    ASSERT_TRUE(better);
    auto again = BetterFilepathCleaner(*better);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *better);
    if (WindowsVolumeNameLen(in) == 0) {
      EXPECT_EQ(WindowsVolumeNameLen(*better), 0u) << *better;
    }
  }
  // Dropping "a\.." would leave "C:\x", a drive path, so ".\" is put in front. The rooted variant
  // below needs no such prefix, because its leading "\" already keeps "C:" from being read as a
  // drive.
  EXPECT_EQ(CleanWindowsPath("a\\..\\C:\\x"), ".\\C:\\x");
  EXPECT_EQ(*BetterFilepathCleaner("\\host\\share\\f"), "\\host\\share\\f");
  EXPECT_EQ(*BetterFilepathCleaner("a\\..\\C:\\x"), "\\C:\\x");
}

TEST(CleanWindowsPath, VolumesStayAsWritten) {
  EXPECT_EQ(CleanWindowsPath("C:"), "C:.");
  // Without a separator after the drive the rest is relative: the first ".." removes "a", and the
  // second has nothing left to remove and is kept.
  EXPECT_EQ(CleanWindowsPath("C:a\\..\\.."), "C:..");
  EXPECT_EQ(CleanWindowsPath("\\\\host\\share"), "\\\\host\\share");
  EXPECT_EQ(CleanWindowsPath(""), ".");
  EXPECT_EQ(CleanWindowsPath("a/../../b"), "..\\b");
  // Two separators, "host", one separator and "share" make 2 + 4 + 1 + 5 = 12; the "\x" behind
  // them is not part of the volume.
  EXPECT_EQ(WindowsVolumeNameLen("\\\\host\\share\\x"), 12u);
  EXPECT_EQ(WindowsVolumeNameLen("\\\\.\\x"), 0u);
  EXPECT_EQ(WindowsVolumeNameLen("1:\\"), 0u);
}

// The order matters: a is the root or base, b the path tested against it.
struct PairCase {
  const char* a;
  const char* b;
  bool want;
};

// A separator is added to the cleaned root before the prefix test, so "c:\data\" does not match
// "c:\database". The drive root loses its own separator first, so "C:\" does not end up with two.
TEST(IsPathInsideRoot, Table) {
  const PairCase cases[] = {
      {"C:\\Data", "c:\\data\\x", true},
      {"C:\\Data", "C:\\Database", false},
      {"C:\\Data\\", "C:\\Data", true},
      {"C:\\", "C:\\x", true},
      {"C:\\Data", "C:/Data/x", true},
      {"C:\\Data", "C:\\Data\\..\\Other", false},
      {"", "C:\\x", false},
      {"C:\\Data", "", false},
      {"C:\\Data", "D:\\Data\\x", false},
      {"\\\\host\\share", "\\\\HOST\\Share\\f", true},
      // A relative or volume-less root (or path) may lie anywhere: never "inside".
      {"Data", "Data\\x", false},
      {".", "x", false},
      {"\\Data", "\\Data\\x", false},
      {"C:Data", "C:Data\\x", false},
      {"C:\\Data", "Data\\x", false},
      // Unicode letters compare without case too.
      {"C:\\ÄRGER", "c:\\ärger\\f", true},
      {"C:\\ΣΟΦΙΑ", "c:\\σοφια\\f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathInsideRoot(c.a, c.b), c.want) << c.a << " | " << c.b;
}

// The folder holding the path is tested, not the path itself. For "C:\w" against itself that
// folder is "C:\", reached from the base by "..", hence false. "C:\w\..x\y" gives the relative
// path "..x", which also starts with ".." and is turned down although it is a plain name.
TEST(IsSubPath, Table) {
  const PairCase cases[] = {
      {"C:\\w", "C:\\w\\f.txt", true},
      {"C:\\w", "C:\\w\\a\\b", true},
      {"C:\\w", "C:\\w", false},
      {"C:\\w", "D:\\w\\x", false},
      {"C:\\w", "C:\\w\\..x\\y", false},
      {"C:\\W", "c:\\w\\a\\b", true},
      {"C:\\w", "C:\\w\\a\\..\\..\\x\\f", false},
      {"C:\\w", "C:\\wx\\f", false},
      {"C:\\w", "C:\\w\\x\\f", true},  // a one-letter folder counts as inside
      {"C:\\w", "w\\f", false},        // rooted against relative
      {"w", "w\\a\\f", false},         // a relative base may lie anywhere
      {"\\w", "\\w\\a\\f", false},
      // A ':' inside an element, once ".." has climbed to the root, no longer reads as inside.
      {"C:\\UsUs", "c://usus/x\\a\\..\\..\\..\\sC:y:t\\c:/t", false},
      // A doubled separator after the drive does not start a share that ".." stops at.
      {"C:\\Users\\Ops", "c://users/ops/../Nps/file.txt", false},
      {"C:\\Users\\Ops", "c://users/ops/x/../file.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSubPath(c.a, c.b), c.want) << c.a << " | " << c.b;
}

// A backslash is an ordinary character here, so "a\b" is one element. In "a/../.." the first climb
// removes "a" and the second stays as "..", while a rooted path drops such climbs.
TEST(CleanLocalPath, Table) {
  const CleanCase cases[] = {
      {"", "."},         {"/", "/"},         {"//a//b/", "/a/b"},    {"/../a", "/a"},
      {"a/../..", ".."}, {"./a/./b", "a/b"}, {"/a/b/../../..", "/"}, {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLocalPath(c.in), c.want) << c.in;
}

// Unlike the Windows form, letter case counts, so "/Data/x" is outside "/data". An empty root is
// refused before cleaning, which would otherwise turn it into ".".
TEST(IsLocalPathInsideRoot, Table) {
  const PairCase cases[] = {
      {"/data", "/data/x", true},
      {"/data", "/database", false},
      {"/data/", "/data", true},
      {"/", "/x", true},
      {"/data", "/data/../other", false},
      {"/data", "/Data/x", false},
      {"", "/x", false},
      {"/data", "", false},
      {"/data", "/data//x/./y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalPathInsideRoot(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(Exists, FilesAndDirs) {
  base::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string file = dir + "/f";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The link points at the directory that contains it, so a test that follows links must report a
  // directory.
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/link").c_str()), 0);

  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirExists(file));
  EXPECT_TRUE(DirExists(dir));
  EXPECT_FALSE(FileExists(dir));
  EXPECT_TRUE(DirExists(dir + "/link"));  // links followed
  // Both tests are false for a missing entry, so neither one is the negation of the other.
  EXPECT_FALSE(FileExists(dir + "/missing"));
  EXPECT_FALSE(DirExists(dir + "/missing"));
}

}  // namespace
}  // namespace nakku
