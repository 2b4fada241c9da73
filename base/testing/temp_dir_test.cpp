/*
 * Checks that folders are distinct, start empty, sit under the given parent and vanish even when
 * locked.
 */
#include "base/testing/temp_dir.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace base::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshEachTimeAndGoneAfterEvenWithoutRights) {
  std::string kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a / "locked/inner");
    // The inner folder is locked first: once its parent has mode 0, an ordinary user cannot reach
    // it.
    std::ofstream(a / "locked/inner/f.txt") << "x";
    ::chmod((a / "locked/inner").c_str(), 0);
    ::chmod((a / "locked").c_str(), 0);
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, UnderAGivenParent) {
  TempDir parent;
  TempDir child(parent.path());
  EXPECT_EQ(fs::path(child.path()).parent_path(), fs::path(parent.path()));
}

}  // namespace
}  // namespace base::testing
