/*
 * Checks content, mode and leftovers of durable writes and folder creation on a real file system.
 * A power cut is not simulated; the tests cover what can be seen without one, including a write
 * that fails before the replacement.
 */
#include "nakku/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace nakku {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadWholeFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits, leaving permissions to compare with values like 0644.
  return st.st_mode & 07777;
}

size_t EntriesIn(const std::string& folder) {
  // The iterator skips "." and "..", but counts hidden names, so a leftover temporary file would
  // show.
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileDurably, ReplacesTheFileAndLeavesNothingElse) {
  base::testing::TempDir dir;
  const std::string path = dir / "state";
  // This umask would cut 0644 down to 0600, so finding 0644 proves the mode was set explicitly.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileDurably(path, "first", 0644));
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(path), 0644u);  // whatever the umask
  ASSERT_TRUE(WriteFileDurably(path, "second", 0600));
  EXPECT_EQ(ReadWholeFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);  // no temporary name left behind
}

TEST(WriteFileDurably, ALinkIsReplacedNotFollowed) {
  base::testing::TempDir dir;
  std::ofstream(dir / "elsewhere") << "untouched";
  // If the write went through the link, "elsewhere" would change and the link would remain.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  ASSERT_TRUE(WriteFileDurably(dir / "link", "new", 0600));
  EXPECT_EQ(ReadWholeFile(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(ReadWholeFile(dir / "link"), "new");
}

TEST(WriteFileDurably, AFailureLeavesTheOldFile) {
  base::testing::TempDir dir;
  const std::string path = dir / "state";
  ASSERT_TRUE(WriteFileDurably(path, "old", 0600));
  // Without write permission the temporary file cannot be created, so the write fails before the
  // old file is touched.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);  // no new names in the folder
  auto st = WriteFileDurably(path, "new", 0600);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  if (::geteuid() != 0) {  // root ignores the folder's mode
    ASSERT_FALSE(st);
    EXPECT_EQ(ReadWholeFile(path), "old");
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
  }
}

TEST(MakeFoldersDurably, CreatesMissingFoldersAndRefusesAFileOnThePath) {
  base::testing::TempDir dir;
  // Under this umask a plain mkdir with 0750 would give 0700, for the parents as well as the last
  // folder.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(MakeFoldersDurably(dir / "a/b/c", 0750));
  ::umask(old_umask);
  for (const char* f : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / f), 0750u) << f;
  ASSERT_TRUE(MakeFoldersDurably(dir / "a/b/c", 0700));  // existing folders stay as they are
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0750u);

  std::ofstream(dir / "a/file") << "x";
  auto st = MakeFoldersDurably(dir / "a/file/d", 0700);
  ASSERT_FALSE(st);
  // The error names the component that blocks the path, not the folder that was asked for below
  // it.
  EXPECT_EQ(st.error().message(), "mkdir " + (dir / "a/file") + ": Not a directory");
}

}  // namespace
}  // namespace nakku
