// The disk guard against a store whose table files or log find no space, on a file system that
// refuses them on demand while the disk itself has room (as when space comes back after a
// flush failed). Once the space is back the first write is taken: nothing else resumes the
// store meanwhile, and a refusal by a store that stopped after the guard looked is resumed.
#include "ostrel/engine/disk_guard.h"

#include <gtest/gtest.h>
#include <rocksdb/file_system.h>

#include <atomic>
#include <memory>
#include <string>

#include "ostrel/engine/test_util.h"

namespace ostrel::engine {
namespace {

base::ContextPtr Bg() {
  return base::Background();
}

// Passes everything through, but appends to table files (or to the log) fail for want of
// space while asked to, as the platform's file system reports a full disk.
class NoRoomFS final : public rocksdb::FileSystemWrapper {
 public:
  NoRoomFS() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "NoRoomFS"; }

  std::atomic<bool> tables_full{false};
  std::atomic<bool> log_full{false};

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->NewWritableFile(name, options, result, dbg);
    if (!s.ok()) return s;
    if (name.ends_with(".sst")) *result = std::make_unique<File>(std::move(*result), name, tables_full);
    if (name.ends_with(".log")) *result = std::make_unique<File>(std::move(*result), name, log_full);
    return s;
  }

 private:
  class File final : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    File(std::unique_ptr<rocksdb::FSWritableFile> f, std::string name, const std::atomic<bool>& full)
        : FSWritableFileOwnerWrapper(std::move(f)), name_(std::move(name)), full_(full) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* dbg) override {
      if (full_) return NoSpace();
      return FSWritableFileOwnerWrapper::Append(data, o, dbg);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             const rocksdb::DataVerificationInfo& info, rocksdb::IODebugContext* dbg) override {
      if (full_) return NoSpace();
      return FSWritableFileOwnerWrapper::Append(data, o, info, dbg);
    }

   private:
    rocksdb::IOStatus NoSpace() const {
      rocksdb::IOStatus s = rocksdb::IOStatus::NoSpace("While appending to file", name_);
      s.SetRetryable(true);  // as the platform's file system marks it
      return s;
    }
    const std::string name_;
    const std::atomic<bool>& full_;
  };
};

class DiskGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = CelerantEngine::New(path_, {[this](Options& o) {
                                   o.MemTableSize = 64 << 10;
                                   o.FreeSpaceReserve = 1 << 20;
                                   o.BaseFS = fs_;
                                 }});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    for (; acked_ < 50; ++acked_) ASSERT_TRUE(Put());
  }

  base::Status Put() { return engine_->Put(Bg(), "k" + std::to_string(acked_), value_); }

  // Writes until the store refuses one; answers the refusal.
  std::string WriteUntilRefused() {
    for (int i = 0; i < 20000; ++i) {
      if (auto put = Put(); !put) return put.error().message();
      ++acked_;
    }
    return "";
  }

  // Makes n writes that must all be taken, counting them acknowledged.
  void PutAfterSpaceIsBack(int n) {
    for (int i = 0; i < n; ++i, ++acked_) {
      auto put = Put();
      ASSERT_TRUE(put) << "write " << i << " after space came back: " << put.error().message();
    }
  }

  // Every write acknowledged is there after a reopen. A store whose log failed may fail to
  // close it (its writer keeps the failure).
  void ExpectAllAcked(bool log_failed = false) {
    auto closed = engine_->Close();
    if (!log_failed) {
      ASSERT_TRUE(closed) << closed.error().message();
    }
    auto again = CelerantEngine::New(path_);
    ASSERT_TRUE(again) << again.error().message();
    for (int i = 0; i < acked_; ++i) {
      auto v = (*again)->Get(Bg(), "k" + std::to_string(i));
      ASSERT_TRUE(v) << "k" << i << ": " << v.error().message();
      EXPECT_EQ(*v, value_);
    }
    ASSERT_TRUE((*again)->Close());
  }

  TempDir dir_;
  const std::string path_ = dir_ / "db";
  const std::shared_ptr<NoRoomFS> fs_ = std::make_shared<NoRoomFS>();
  const std::string value_ = std::string(2000, 'v');
  std::unique_ptr<CelerantEngine> engine_;
  int acked_ = 0;
};

TEST_F(DiskGuardTest, AFlushThatFoundNoSpaceIsResumedByTheFirstWriteOnceSpaceIsBack) {
  fs_->tables_full = true;
  const std::string refused = WriteUntilRefused();
  ASSERT_FALSE(refused.empty()) << "a store that cannot flush took every write";
  EXPECT_NE(refused.find("No space left"), std::string::npos) << refused;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(engine_->Put(Bg(), "while-full", value_));

  fs_->tables_full = false;
  // The very first write: nothing but the guard resumes the store, so none is busy doing it.
  ASSERT_NO_FATAL_FAILURE(PutAfterSpaceIsBack(300));
  ExpectAllAcked();
}

TEST_F(DiskGuardTest, AWriteRefusedByAStoreThatStoppedAfterTheGuardLookedIsMadeAgain) {
  fs_->tables_full = true;
  ASSERT_FALSE(WriteUntilRefused().empty());
  // A guard that has not heard of the failure: as when its resume came in after the store
  // told of the failure but before it stopped, so the resume found nothing to do.
  internal::Core& core = EngineTestPeer::core(*engine_);
  core.disk = std::make_shared<internal::DiskGuard>(path_, 1 << 20);
  fs_->tables_full = false;
  ASSERT_NO_FATAL_FAILURE(PutAfterSpaceIsBack(300));
  ExpectAllAcked();
}

TEST_F(DiskGuardTest, AFailedLogWriteStillNeedsARestart) {
  fs_->log_full = true;
  const std::string refused = WriteUntilRefused();
  ASSERT_FALSE(refused.empty()) << "a store whose log is full took every write";
  fs_->log_full = false;
  // Resuming now would abort the process; the guard refuses instead, space or not.
  for (int i = 0; i < 20; ++i) {
    auto put = engine_->Put(Bg(), "after", value_);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message().find("after a restart"), std::string::npos) << put.error().message();
  }
  ExpectAllAcked(/*log_failed=*/true);
  auto again = CelerantEngine::New(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->Put(Bg(), "after", value_));
  ASSERT_TRUE((*again)->Close());
}

}  // namespace
}  // namespace ostrel::engine
