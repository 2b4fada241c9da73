/*
 * Exercises the retention cleaner on real files in temporary directories. The fixture tests set
 * limits in the shared settings, create stamped files, point the link at the current one, and call
 * Run, which waits for compressions before the directory is compared with the expected names.
 * Later tests check how an entry is read from a file's first line, and then go through a real
 * logger, by SetRetention and by rotation. A fake clock drives the age limit and the stamps of
 * rotated files, so results do not depend on the time of day.
 */
#include "scribbet/cleaner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scribbet/logger.h"
#include "scribbet/retention.h"
#include "scribbet/test_util.h"
#include "scribbet/testing.h"
#include "scribbet/time_text.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;
using testutil::Files;
using testutil::TempDir;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// Failures come back as marker texts, so a comparison with the expected content fails with a
// readable message.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<open failed>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) out = "<gzip error>";
  gzclose(f);
  return out;
}

// A log directory of "svc" with files named for given times; the last file is current
// (the link points at it).
class CleanerTest : public ::testing::Test {
 protected:
  std::string Stamped(system_clock::time_point t, const std::string& ext = ".jsonl") {
    return "svc." + detail::FileStamp(t, false) + ext;
  }
  // Creates a file with content and a modification time i seconds after the epoch base.
  void Make(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement. The modification time has to be
    // set after that, or the write would replace it.
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << content;
    // Each file is dated one second after the one made before it, so the order of the Make calls
    // is also the order on disk.
    struct timeval tv[2] = {{static_cast<time_t>(1700000000 + made_), 0},
                            {static_cast<time_t>(1700000000 + made_), 0}};
    ++made_;
    ::utimes((dir_.path() + "/" + name).c_str(), tv);
  }
  void Link(const std::string& target) {
    ::unlink(Base().c_str());
    // The target is a bare file name, as the files lie beside the link. symlink fails on an
    // existing name, hence the unlink before it.
    ASSERT_EQ(::symlink(target.c_str(), Base().c_str()), 0);
  }
  std::string Base() { return dir_.path() + "/svc.jsonl"; }
  void Run() {
    cleaner_.Run(Base(), detail::ListCandidates(Base()));
    // Compression runs in tasks of its own; without the wait a test could see a log that is not
    // yet replaced by its archive.
    cleaner_.WaitCompressions();
  }

  TempDir dir_;
  int made_ = 0;
  FakeClock clock_{testutil::RefTime()};
  // Members are initialized in the order they are declared: this needs dir_ and clock_, and
  // cleaner_ needs this one, so the order must stay. Tests change limits through the same object
  // the cleaner reads at each run.
  std::shared_ptr<detail::RetentionSettings> settings_ = [this] {
    auto s = std::make_shared<detail::RetentionSettings>();
    s->logDir = dir_.path();
    s->clock = clock_.AsClock();
    return s;
  }();
  detail::Cleaner cleaner_{settings_};
};

TEST_F(CleanerTest, KeepsMaxFilesBesidesTheCurrentOne) {
  settings_->maxFilesToKeep = 10;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    // One file an hour, from 12 hours ago to 1 hour ago, so names ascends by time.
    names.push_back(Stamped(testutil::RefTime() - std::chrono::hours(12 - i)));
    Make(names.back(), "line\n");
  }
  Link(names.back());
  Run();
  // The excess is 12 - 10 - 1 = 1, so only the oldest file goes: ten rotated files and the current
  // one remain.
  std::vector<std::string> want(names.begin() + 1, names.end());
  EXPECT_EQ(Files(dir_.path()), want);
}

TEST_F(CleanerTest, ZeroKeepsOnlyProtectedFiles) {
  settings_->maxFilesToKeep = 0;
  Make("svc.2025-01-01T00-00-00.jsonl", "x\n");
  Make("svc.2025-01-02T00-00-00.jsonl", "");                      // empty: protected
  Make("svc.2025-01-03T00-00-00.jsonl.gz", "not gzip at all\n");  // damaged header: protected
  Make("svc.2025-01-04T00-00-00.jsonl", "x\n");
  Make("svc.2025-01-05T00-00-00.jsonl", "x\n");  // current
  Link("svc.2025-01-05T00-00-00.jsonl");
  // Only protected files outlive the pruning, and those are not compressed, so no new archive may
  // appear.
  settings_->gzipOnRotation = true;
  Run();
  // The excess starts at 5 - 0 - 1 = 4, but only the files of January 1 and 4 can be removed. The
  // other three are passed over although the excess is still 2 at the end.
  EXPECT_EQ(Files(dir_.path()),
            (std::vector<std::string>{"svc.2025-01-02T00-00-00.jsonl", "svc.2025-01-03T00-00-00.jsonl.gz",
                                      "svc.2025-01-05T00-00-00.jsonl"}));
}

TEST_F(CleanerTest, TotalSizeLimit) {
  settings_->maxFilesToKeep = 100;
  settings_->maxTotalBytes = 1000;
  // With its line end each file has 400 bytes, 1600 in total. Deleting the first leaves 1200,
  // still over 1000; deleting the second leaves 800 and stops the pruning. The count limit of 100
  // plays no part.
  const std::string k400(399, 'x');
  for (const char* n : {"svc.2025-01-01T00-00-00.jsonl", "svc.2025-01-02T00-00-00.jsonl",
                        "svc.2025-01-03T00-00-00.jsonl", "svc.2025-01-04T00-00-00.jsonl"})
    Make(n, k400 + "\n");
  Link("svc.2025-01-04T00-00-00.jsonl");
  Run();
  EXPECT_EQ(Files(dir_.path()),
            (std::vector<std::string>{"svc.2025-01-03T00-00-00.jsonl", "svc.2025-01-04T00-00-00.jsonl"}));
}

TEST_F(CleanerTest, AgeLimitUsesTheStartOfTheNextFile) {
  settings_->maxFilesToKeep = 100;
  settings_->maxAge = 24h;
  auto now = testutil::RefTime();
  // b is older than the limit itself but must stay: c began only an hour ago, so b may hold lines
  // that recent.
  std::string a = Stamped(now - 72h), b = Stamped(now - 25h), c = Stamped(now - 1h);
  Make(a, "x\n");
  Make(b, "x\n");
  Make(c, "x\n");
  Link(c);
  Run();
  // a is followed by b, which began 25 hours ago: every line of a is older than a day.
  EXPECT_EQ(Files(dir_.path()), (std::vector<std::string>{b, c}));
  // The newest file is never aged out, even when it is old itself.
  clock_.Advance(100h);
  // c now began 101 hours ago, so b has aged out. c comes last in the order and is the link's
  // target.
  Run();
  EXPECT_EQ(Files(dir_.path()), (std::vector<std::string>{c}));
}

TEST_F(CleanerTest, NamesWithoutStampSortFirst) {
  settings_->maxFilesToKeep = 1;
  Make("svc.2025-01-01T00-00-00.jsonl", "x\n");
  // Its name yields no time, so its sort key is the lowest. With an excess of 3 - 1 - 1 = 1 it is
  // the one file deleted, in spite of its later modification time.
  Make("svc.0ld.jsonl", "x\n");  // newer on disk but without a stamp
  Make("svc.2025-01-02T00-00-00.jsonl", "x\n");
  Link("svc.2025-01-02T00-00-00.jsonl");
  Run();
  EXPECT_EQ(Files(dir_.path()),
            (std::vector<std::string>{"svc.2025-01-01T00-00-00.jsonl", "svc.2025-01-02T00-00-00.jsonl"}));
}

TEST_F(CleanerTest, CompressesKeptRotatedFilesExceptTheNewest) {
  settings_->maxFilesToKeep = 5;
  settings_->gzipOnRotation = true;
  Make("svc.2025-01-01T00-00-00.jsonl", "one\n");
  Make("svc.2025-01-02T00-00-00.jsonl", "two\n");
  // This is the very name the compression of that log writes to. It must be overwritten and
  // renamed, leaving neither old content nor a stray file.
  Make("svc.2025-01-02T00-00-00.jsonl.gz.tmp", "leftover of a failed attempt");
  Make("svc.2025-01-03T00-00-00.jsonl", "three\n");
  ::chmod((dir_.path() + "/svc.2025-01-01T00-00-00.jsonl").c_str(), 0600);
  Link("svc.2025-01-03T00-00-00.jsonl");
  Run();
  EXPECT_EQ(Files(dir_.path()),
            (std::vector<std::string>{"svc.2025-01-01T00-00-00.jsonl.gz", "svc.2025-01-02T00-00-00.jsonl.gz",
                                      "svc.2025-01-03T00-00-00.jsonl"}));
  EXPECT_EQ(Gunzip(dir_.path() + "/svc.2025-01-01T00-00-00.jsonl.gz"), "one\n");
  EXPECT_EQ(Gunzip(dir_.path() + "/svc.2025-01-02T00-00-00.jsonl.gz"), "two\n");
  // The archive must carry the 0600 of the log it replaced and not a default mode.
  EXPECT_EQ(fs::status(dir_.path() + "/svc.2025-01-01T00-00-00.jsonl.gz").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Compressed files count by their compressed size and are not compressed again.
  Run();
  // Still two archives and the current log: a second pass must not produce a .gz.gz.
  EXPECT_EQ(Files(dir_.path()).size(), 3u);
}

TEST_F(CleanerTest, OverlappingRunsNeverCompressOneFileTwice) {
  settings_->maxFilesToKeep = 5;
  settings_->gzipOnRotation = true;
  // About 10 MiB of varying numbers keep the first compression busy while the other runs reach the
  // same file.
  std::string big;
  for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
    big += "{\"n\":" + std::to_string(static_cast<int64_t>(i) * 7919 % 100003) + "}\n";
  Make("svc.2025-01-01T00-00-00.jsonl", big);
  Make("svc.2025-01-02T00-00-00.jsonl", "current\n");
  Link("svc.2025-01-02T00-00-00.jsonl");
  // Listed once before the threads start, so that all four runs are given the uncompressed name,
  // whatever has happened to the file by then.
  auto candidates = detail::ListCandidates(Base());
  // The counter covers the whole process, and other tests add to it, so only the difference says
  // anything.
  const uint64_t started = detail::CompressionTasksStarted();
  // Rotations in quick succession: several cleaner runs see the same uncompressed file.
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { cleaner_.Run(Base(), candidates); });
  for (auto& t : runs) t.join();
  cleaner_.WaitCompressions();
  EXPECT_EQ(detail::CompressionTasksStarted() - started, 1u);
  EXPECT_EQ(Files(dir_.path()),
            (std::vector<std::string>{"svc.2025-01-01T00-00-00.jsonl.gz", "svc.2025-01-02T00-00-00.jsonl"}));
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 10 MiB.
  EXPECT_TRUE(Gunzip(dir_.path() + "/svc.2025-01-01T00-00-00.jsonl.gz") == big);
}

TEST(RetentionEntry, ChainHeaderAndDamagedFiles) {
  TempDir dir;
  std::ofstream(dir.path() + "/signed.jsonl")
      << R"({"time":"2025-01-01 00:00:00.000","chain_init":"1","chain_v":"1","chain_id":"c1","chain_seq":"7"})"
      << "\nrest\n";
  // Has all the chain members, but its sequence number is not a number, so the entry must come out
  // unsigned.
  std::ofstream(dir.path() + "/badseq.jsonl")
      << R"({"chain_init":"1","chain_v":"1","chain_id":"c1","chain_seq":"x"})"
      << "\n";
  auto e = detail::ReadRetentionEntry(dir.path(), "signed.jsonl", 10);
  EXPECT_TRUE(e.is_signed);
  EXPECT_EQ(e.chainID, "c1");
  EXPECT_EQ(e.seq, 7u);
  EXPECT_EQ(e.start, "2025-01-01 00:00:00.000");
  EXPECT_FALSE(detail::ReadRetentionEntry(dir.path(), "badseq.jsonl", 10).is_signed);
  auto missing = detail::ReadRetentionEntry(dir.path(), "missing.jsonl", 10);
  // Empty would mean protected; a file that is not there must not be reported that way.
  EXPECT_FALSE(missing.empty);
  EXPECT_FALSE(missing.is_signed);
  EXPECT_EQ(detail::NameTime("svc.2025-03-04T17-05-09.jsonl.gz"), "2025-03-04 17:05:09");
  EXPECT_EQ(detail::NameTime("svc.jsonl"), "");
}

TEST(SetRetention, OnlyForFileLoggers) {
  auto log = New("x", {OptDestination(DstStdout)});
  ASSERT_TRUE(log);
  // A logger that writes to stdout has no files to prune, and the call must report failure instead
  // of accepting the limit.
  EXPECT_FALSE(SetRetention(*log, {.MaxFiles = 1}));
}

TEST(SetRetention, PrunesAtOnce) {
  TempDir dir;
  for (const char* n :
       {"svc.2025-01-01T00-00-00.jsonl", "svc.2025-01-02T00-00-00.jsonl", "svc.2025-01-03T00-00-00.jsonl"})
    std::ofstream(dir.path() + "/" + n) << "x\n";
  auto log =
      New("svc", {OptDestination(DstFile), OptFileOptions({.LogDir = dir.path(), .MaxFilesToKeep = 10})});
  ASSERT_TRUE(log);
  // Even a negative limit leaves the newest file. The directory is compared right after the call,
  // so the pruning has to be finished when SetRetention returns.
  EXPECT_TRUE(SetRetention(*log, {.MaxFiles = -3}));
  EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"svc.2025-01-03T00-00-00.jsonl"});
}

// Rotation never runs without the cleaner: a file logger rotating by size keeps its limit
// and compresses what it keeps.
TEST(FileLoggerRetention, RotationPrunesAndCompresses) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  auto log =
      New("svc",
          {OptDestination(DstFile), OptClock(clock.AsClock()),
           OptFileOptions(
               {.LogDir = dir.path(), .MaxFilesToKeep = 2, .MaxSizeInBytes = 200, .GzipOnRotation = true})});
  ASSERT_TRUE(log);
  // With 200 bytes to a file, 40 entries rotate the log repeatedly. Flushing after each entry has
  // it written before the clock moves on.
  for (int i = 0; i < 40; ++i) {
    (*log)->Inf().Num("i", i).Write();
    (*log)->Flush();
    // Stamps in file names count whole seconds, so a second per entry gives successive files
    // different names.
    clock.Advance(1s);
    // Lets the cleaner and its compressions finish before the next entry can cause another
    // rotation, so that the outcome does not depend on timing.
    WaitBackgroundForTesting(*log);
  }
  (*log)->Close();
  WaitBackgroundForTesting(*log);
  auto files = Files(dir.path());
  // MaxFilesToKeep counts rotated files only: two archives plus the current file make 3.
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  EXPECT_THAT(files[0], ::testing::EndsWith(".jsonl.gz"));
  EXPECT_THAT(files[1], ::testing::EndsWith(".jsonl.gz"));
  EXPECT_THAT(files[2], ::testing::EndsWith(".jsonl"));
  // The link must name the file being written, which is the last by name and the one left
  // uncompressed.
  EXPECT_EQ(fs::read_symlink(dir.path() + "/svc.jsonl").string(), files[2]);
}

}  // namespace
}  // namespace scribbet
