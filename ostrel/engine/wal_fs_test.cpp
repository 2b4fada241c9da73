#include "ostrel/engine/wal_fs.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

constexpr uint64_t kStep = 64 * 1024;

TEST(PrefilledLogFS, StoreLogNames) {
  const struct {
    std::string_view name;
    bool log;
  } cases[] = {
      {"000012.log", true}, {"/data/db/000012.log", true}, {"7.log", true},
      {"LOG", false},       {"LOG.old.1700000000", false}, {".log", false},
      {"x12.log", false},   {"000012.sst", false},        {"MANIFEST-000005", false},
      {"/data/000012.log/OPTIONS-000007", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStoreLogName(c.name), c.log) << c.name;
}

// A store on the wrapper with synced writes, and what its log looks like on disk.
class PrefilledLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = rocksdb::NewCompositeEnv(NewPrefilledLogFS(rocksdb::FileSystem::Default(), kStep));
    Open(dir_ / "db");
  }
  void TearDown() override { db_.reset(); }

  void Open(const std::string& path) {
    db_.reset();
    rocksdb::Options o;
    o.create_if_missing = true;
    o.avoid_flush_during_shutdown = true;  // a closed store keeps its log
    o.env = env_.get();
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(o, path, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();
    db_.reset(db);
  }

  void Put(const std::string& k, const std::string& v) {
    rocksdb::WriteOptions w;
    w.sync = true;
    ASSERT_TRUE(db_->Put(w, k, v).ok());
  }

  std::string Get(const std::string& k) {
    std::string v;
    auto s = db_->Get(rocksdb::ReadOptions(), k, &v);
    return s.ok() ? v : "<" + s.ToString() + ">";
  }

  // The length of the store's only log file.
  static uint64_t LogSize(const std::string& path) {
    uint64_t size = 0;
    int logs = 0;
    for (const auto& e : fs::directory_iterator(path)) {
      if (!IsStoreLogName(e.path().string())) continue;
      size = e.file_size();
      ++logs;
    }
    EXPECT_EQ(logs, 1) << path;
    return size;
  }

  TempDir dir_;
  std::unique_ptr<rocksdb::Env> env_;
  std::unique_ptr<rocksdb::DB> db_;
};

TEST_F(PrefilledLogTest, SmallCommitsOverwriteWithoutGrowingTheLog) {
  Put("first", "1");
  const uint64_t prefilled = LogSize(dir_ / "db");
  EXPECT_EQ(prefilled, kStep);
  for (int i = 0; i < 100; ++i) Put("k" + std::to_string(i), std::string(200, 'a'));
  EXPECT_EQ(LogSize(dir_ / "db"), prefilled);
  // Past the zeros the next step is written ahead, again in one go.
  for (int i = 0; i < 300; ++i) Put("m" + std::to_string(i), std::string(200, 'b'));
  EXPECT_EQ(LogSize(dir_ / "db"), 2 * kStep);
}

TEST_F(PrefilledLogTest, LargeCommitGrowsTheLogAndSmallOnesResumeAfterIt) {
  Put("small", "s");
  Put("large", std::string(3 * kStep, 'L'));
  const uint64_t after_large = LogSize(dir_ / "db");
  EXPECT_GT(after_large, 3 * kStep);
  EXPECT_LT(after_large, 4 * kStep);  // not rounded up to zeros
  Put("after", "a");
  const uint64_t resumed = LogSize(dir_ / "db");
  EXPECT_GE(resumed, after_large + kStep);
  Put("after2", "b");
  EXPECT_EQ(LogSize(dir_ / "db"), resumed);
  EXPECT_EQ(Get("large"), std::string(3 * kStep, 'L'));
  EXPECT_EQ(Get("after2"), "b");
}

// A copy of the folder taken while the store is open is what a machine that stopped right then
// would leave: every synced commit followed by a tail of zeros. Recovery reads all of them.
TEST_F(PrefilledLogTest, RecoveryReadsEveryCommitBeforeTheZeros) {
  for (int i = 0; i < 50; ++i) Put("k" + std::to_string(i), "v" + std::to_string(i));
  Put("large", std::string(kStep, 'L'));
  Put("last", "z");
  ASSERT_EQ(LogSize(dir_ / "db") % 4096, 0u);  // ends in zeros written ahead
  fs::copy(dir_ / "db", dir_ / "image", fs::copy_options::recursive);
  db_.reset();

  Open(dir_ / "image");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Get("k" + std::to_string(i)), "v" + std::to_string(i));
  EXPECT_EQ(Get("large"), std::string(kStep, 'L'));
  EXPECT_EQ(Get("last"), "z");
  // The recovered store writes on, and recovers again.
  Put("again", "y");
  fs::copy(dir_ / "image", dir_ / "image2", fs::copy_options::recursive);
  Open(dir_ / "image2");
  EXPECT_EQ(Get("again"), "y");
  EXPECT_EQ(Get("last"), "z");
}

TEST_F(PrefilledLogTest, ClosedLogKeepsOnlyItsRecords) {
  Put("a", std::string(100, 'a'));
  ASSERT_EQ(LogSize(dir_ / "db"), kStep);
  db_.reset();
  const uint64_t closed = LogSize(dir_ / "db");
  EXPECT_GT(closed, 100u);
  EXPECT_LT(closed, 4096u);
  Open(dir_ / "db");
  EXPECT_EQ(Get("a"), std::string(100, 'a'));
}

}  // namespace
}  // namespace ostrel::engine
