/*
 * Checks the usage conversion with and without reported node counts, then the query against a real
 * directory and a missing one.
 */
#include "kavel/kavel/statvfs.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavel {
namespace {

TEST(StatVFSTest, FromUsageWithoutNodeCounts) {
  constexpr uint64_t GiB = 1ull << 30;
  VfsStats s = StatVFSFromUsage(100 * GiB, 40 * GiB, 0, 0);
  EXPECT_EQ(s.bsize, 4096u);
  EXPECT_EQ(s.frsize, 4096u);
  EXPECT_EQ(s.blocks, 26214400u);
  EXPECT_EQ(s.bfree, 10485760u);
  EXPECT_EQ(s.bavail, 10485760u);
  // 100 GiB / 16384 = 6553600 estimated nodes, a quarter of the block count.
  EXPECT_EQ(s.files, 6553600u);
  EXPECT_EQ(s.ffree, 2621440u);
  EXPECT_EQ(s.favail, 2621440u);
  EXPECT_EQ(s.namemax, 255u);
  EXPECT_EQ(s.fsid, 0u);
  EXPECT_EQ(s.flag, 0u);
}

TEST(StatVFSTest, FromUsageWithNodeCounts) {
  VfsStats s = StatVFSFromUsage(8192, 4097, 100, 7);
  EXPECT_EQ(s.blocks, 2u);
  // 4097 bytes hold one whole block; the odd byte is rounded away.
  EXPECT_EQ(s.bfree, 1u);
  EXPECT_EQ(s.files, 100u);
  EXPECT_EQ(s.ffree, 7u);
}

TEST(StatVFSTest, LocalPath) {
  auto s = GetStatVFSforLocalFS("/tmp");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_GT(s->blocks, 0u);
  EXPECT_EQ(s->bsize, 4096u);
  auto missing = GetStatVFSforLocalFS("/no/such/dir/anywhere");
  ASSERT_FALSE(missing.has_value());
  // The host's errno survives as the error code.
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
}  // namespace kavel
