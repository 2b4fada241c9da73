/*
 * Tests the rotating file writer directly and then through the logger's file options, on real
 * files in temporary directories. Most tests drive a fake clock, because file names carry the
 * opening time to the second and the expected names must be exact. Lines are written, the clock is
 * moved to force or avoid a new name, and the log is closed before the directory is read. Links
 * and cleanup are made by background tasks, so tests that look at them must first wait, through
 * Close or the explicit wait calls.
 */
#include "scribbet/file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/testing/processes.h"
#include "scribbet/logger.h"
#include "scribbet/test_util.h"
#include "scribbet/testing.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadWholeFile;
using testutil::CaptureWriter;
using testutil::FakeClock;
using testutil::Files;
using testutil::TempDir;
namespace fs = std::filesystem;

// 59 characters and a newline make 60 bytes, so one line stays under the 100-byte limit used below
// and two lines, at 120, pass it.
std::string Line60(char c) {
  return std::string(59, c) + "\n";
}

TEST(RotatingFileWriter, NameCarriesTheOpeningTime) {
  EXPECT_EQ(detail::RotatingFileWriter::NameFor("/logs/svc.jsonl", "2025-03-04T17-05-09"),
            "/logs/svc.2025-03-04T17-05-09.jsonl");
  // The dot in the directory a.b is not an extension, so the stamp goes at the very end.
  EXPECT_EQ(detail::RotatingFileWriter::NameFor("/logs/a.b/svc", "2025-03-04T17-05-09"),
            "/logs/a.b/svc.2025-03-04T17-05-09");
  // The stamp is inserted as given, without a check of its form.
  EXPECT_EQ(detail::RotatingFileWriter::NameFor("jobs/42.log", "S"), "jobs/42.S.log");
}

// Size rotation: with a 100-byte limit and 60-byte lines the second line still goes into
// the first file and the third starts the next one.
TEST(RotatingFileWriter, RotatesBySizeToANewFileWhenTheSecondChanged) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  detail::RotatingFileSettings s;
  s.base_path = dir.path() + "/svc.jsonl";
  s.max_size = 100;
  s.files_to_keep = 10;
  s.clock = clock.AsClock();
  // An empty hook replaces the built-in cleanup, which would delete the :09 file once :10 exists.
  s.cleanup = [](const std::string&, int, const std::vector<detail::FileCandidate>&) {};
  detail::RotatingFileWriter w(s);
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60('a')));
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60('b')));  // crosses the limit: rotation after it
  clock.Advance(1s);  // the new file opened at the rotation still carries the old second
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60('c')));
  // The size reaches 120 again. RotateLocked opens the :10 file first, but flushes the pending c
  // and d to the old descriptor, so d still ends up in :09.
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60('d')));  // rotates into the next second
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60('e')));
  ASSERT_TRUE(w.Close());
  w.WaitBackground();
  // a+b in :09 (reopened by the rotation, then c appended), d rotates to :10, e appended.
  EXPECT_EQ(ReadWholeFile(dir.path() + "/svc.2025-03-04T17-05-09.jsonl"),
            Line60('a') + Line60('b') + Line60('c') + Line60('d'));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/svc.2025-03-04T17-05-10.jsonl"), Line60('e'));
}

// With the clock standing still, each rotation computes the same name and opens the same file
// again. O_APPEND and the flush before the switch keep the earlier lines and their order.
TEST(RotatingFileWriter, RotationsWithinOneSecondAppendToTheSameFile) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  detail::RotatingFileSettings s;
  s.base_path = dir.path() + "/svc.jsonl";
  s.max_size = 100;
  s.clock = clock.AsClock();
  s.cleanup = [](const std::string&, int, const std::vector<detail::FileCandidate>&) {};
  detail::RotatingFileWriter w(s);
  // Six lines rotate three times, after b, d and f; the explicit Rotate below makes a fourth.
  for (char c = 'a'; c <= 'f'; ++c) ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60(c)));
  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, Line60('g')));
  ASSERT_TRUE(w.Close());
  w.WaitBackground();
  EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"svc.2025-03-04T17-05-09.jsonl"});
  std::string all;
  for (char c = 'a'; c <= 'g'; ++c) all += Line60(c);
  EXPECT_EQ(ReadWholeFile(dir.path() + "/svc.2025-03-04T17-05-09.jsonl"), all);
}

// No cleanup hook is set, so the background task itself deletes the older files. The base path
// also lies in a directory that does not exist yet, which the first write creates.
TEST(RotatingFileWriter, LinkAtBaseNameAndNoCleanerKeepsOnlyNewest) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  detail::RotatingFileSettings s;
  s.base_path = dir.path() + "/jobs/42.log";
  s.file_mode = 0600;
  s.clock = clock.AsClock();
  {
    detail::RotatingFileWriter w(s);
    ASSERT_TRUE(w.WriteEntry(SeverityInfo, "one\n"));
    // Two seconds turn the stamp from :09 into :11, so Rotate opens a second file instead of
    // reopening the first.
    clock.Advance(2s);
    ASSERT_TRUE(w.Rotate());
    ASSERT_TRUE(w.WriteEntry(SeverityInfo, "two\n"));
    ASSERT_TRUE(w.Close());
    w.WaitBackground();
  }
  EXPECT_EQ(Files(dir.path() + "/jobs"), std::vector<std::string>{"42.2025-03-04T17-05-11.log"});
  // The link target is a bare name, relative to the link's own directory, so the directory can be
  // moved as a whole.
  EXPECT_EQ(fs::read_symlink(dir.path() + "/jobs/42.log"), "42.2025-03-04T17-05-11.log");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/jobs/42.log"), "two\n");
  struct stat sb;
  ASSERT_EQ(::stat((dir.path() + "/jobs/42.2025-03-04T17-05-11.log").c_str(), &sb), 0);
  // open applies the umask to the mode; 0600 has no group or other bits that a usual umask would
  // strip.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A non-empty regular file where the link belongs is renamed after its modification time, and only
// then is the link made.
TEST(RotatingFileWriter, RegularFileAtTheBasePathIsKeptUnderAStampedName) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  std::string base = dir.path() + "/svc.jsonl";
  // The temporary stream closes at the end of this statement. The data must be on disk before
  // utimes, or a later flush would change the modification time again.
  std::ofstream(base) << "old data\n";
  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 UTC
  ASSERT_EQ(::utimes(base.c_str(), tv), 0);
  detail::RotatingFileSettings s;
  s.base_path = base;
  s.clock = clock.AsClock();
  // The renamed file counts as an old log file, so the built-in cleanup would delete it right
  // after the move.
  s.cleanup = [](const std::string&, int, const std::vector<detail::FileCandidate>&) {};
  detail::RotatingFileWriter w(s);
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "new\n"));
  ASSERT_TRUE(w.Close());
  w.WaitBackground();
  EXPECT_EQ(ReadWholeFile(dir.path() + "/svc.2023-11-14T22-13-20.jsonl"), "old data\n");
  EXPECT_EQ(fs::read_symlink(base), "svc.2025-03-04T17-05-09.jsonl");
}

// Each rejected name fails another check: the error file and the base name are excluded by name,
// svcx and other lack the prefix "svc.", and .txt has the wrong ending.
TEST(RotatingFileWriter, CandidatesExcludeLinkErrorFileAndStrangers) {
  TempDir dir;
  for (const char* name :
       {"svc.2025-01-01T00-00-00.jsonl", "svc.2025-01-02T00-00-00.jsonl.gz", "svc.error.jsonl", "svc.jsonl",
        "svcx.2025-01-01T00-00-00.jsonl", "other.jsonl", "svc.2025-01-03T00-00-00.txt"})
    std::ofstream(dir.path() + "/" + name) << "x\n";
  // Its name matches the pattern, so only the directory check keeps it out.
  fs::create_directory(dir.path() + "/svc.dir.jsonl");
  auto c = detail::ListCandidates(dir.path() + "/svc.jsonl");
  std::vector<std::string> names;
  for (const auto& f : c) names.push_back(f.name);
  // The order is by modification time in whole seconds, then by name. Files created within one
  // second therefore still come out in a fixed order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"svc.2025-01-01T00-00-00.jsonl", "svc.2025-01-02T00-00-00.jsonl.gz"}));
}

TEST(FileLogger, WritesJsonLinesBehindALinkAndCreatesTheDirectory) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  std::string log_dir = dir.path() + "/a/b";
  auto log = New("svc", {OptDestination(DstFile), OptClock(clock.AsClock()),
                         OptFileOptions({.LogDir = log_dir, .MaxFilesToKeep = 3, .DirMode = 0700})});
  ASSERT_TRUE(log) << log.error().message();
  (*log)->Inf().Str("k", "v").Write();
  (*log)->Close();
  WaitBackgroundForTesting(*log);
  struct stat sb;
  ASSERT_EQ(::stat(log_dir.c_str(), &sb), 0);
  // The mode comes from DirMode; 0700 would differ from the usual 0755 if the option were ignored.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadWholeFile(log_dir + "/svc.jsonl"),
            "{\"time\":\"2025-03-04 17:05:09.042\",\"level\":\"info\",\"service\":\"svc\",\"k\":\"v\"}\n");
  EXPECT_EQ(Files(log_dir), std::vector<std::string>{"svc.2025-03-04T17-05-09.jsonl"});
}

// A regular file in the middle of the path makes directory creation fail for root too, which a
// permission bit would not. New must report this itself instead of leaving it to the first write.
TEST(FileLogger, UnwritableLocationFailsNew) {
  TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  auto log = New("svc", {OptDestination(DstFile), OptFileOptions({.LogDir = dir.path() + "/file/sub"})});
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().message(),
              ::testing::StartsWith("scribbet: create log directory " + dir.path() + "/file/sub: "));
}

TEST(FileLogger, RotatesDailyOnTheFirstLineOfANewDay) {
  TempDir dir;
  using namespace std::chrono;
  // One second before midnight UTC, so the two-second step below lands on 00:00:01 of the next
  // day.
  FakeClock clock(sys_days{year{2025} / March / 4} + 23h + 59min + 59s);
  auto log = New("svc", {OptDestination(DstFile), OptClock(clock.AsClock()),
                         OptFileOptions({.LogDir = dir.path(), .MaxFilesToKeep = 5, .RotateDaily = true})});
  ASSERT_TRUE(log);
  (*log)->Inf().Str("day", "one").Write();
  (*log)->Flush();    // a put returns when taken; the line must be on disk before midnight
  clock.Advance(2s);  // past midnight
  // Several threads write the first lines of the new day: the file rotates once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) (*log)->Inf().Str("day", "two").Write();
    });
  // All threads must have handed over their lines before Close, or the count of 80 below would not
  // be certain.
  for (auto& t : threads) t.join();
  (*log)->Close();
  WaitBackgroundForTesting(*log);
  EXPECT_EQ(Files(dir.path()),
            (std::vector<std::string>{"svc.2025-03-04T23-59-59.jsonl", "svc.2025-03-05T00-00-01.jsonl"}));
  std::string first = ReadWholeFile(dir.path() + "/svc.2025-03-04T23-59-59.jsonl");
  std::string second = ReadWholeFile(dir.path() + "/svc.2025-03-05T00-00-01.jsonl");
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  EXPECT_THAT(first, ::testing::HasSubstr("\"day\":\"one\""));
  // 8 threads with 10 lines each give 80, so no line was lost or left in the old file.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 80);
  EXPECT_EQ(second.find("\"one\""), std::string::npos);
  EXPECT_EQ(fs::read_symlink(dir.path() + "/svc.jsonl"), "svc.2025-03-05T00-00-01.jsonl");
}

TEST(FileLogger, EntryMadeBeforeReconfigureDoesNotRotate) {
  TempDir dir;
  using namespace std::chrono;
  FakeClock clock(sys_days{year{2025} / March / 4} + 23h + 59min + 59s);
  // Builds a fresh but equal option list for each call, so New and Reconfigure set up the same
  // destination.
  auto opts = [&] {
    return std::vector<LoggerOption>{
        OptDestination(DstFile), OptClock(clock.AsClock()),
        OptFileOptions({.LogDir = dir.path(), .MaxFilesToKeep = 5, .RotateDaily = true})};
  };
  auto log = New("svc", opts());
  ASSERT_TRUE(log);
  // The entry is taken from the logger before Reconfigure and stays tied to the chain of that
  // time.
  LogEntry old = (*log)->Inf();
  (*log)->Inf().Write();
  ASSERT_TRUE((*log)->Reconfigure(opts()));
  clock.Advance(2s);
  old.Write();  // its chain is closed: nothing written, nothing rotated
  (*log)->Close();
  WaitBackgroundForTesting(*log);
  // The clock already shows the next day, so a rotation caused by the old entry would have left a
  // second file here.
  EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"svc.2025-03-04T23-59-59.jsonl"});
}

TEST(FileLogger, SingleFileWithRawCopy) {
  TempDir dir;
  FakeClock clock(testutil::RefTime());
  auto copy = std::make_shared<CaptureWriter>();
  std::string path = dir.path() + "/jobs/42.log";
  // The severity must be lowered to trace, as the lines below are written with Trc.
  auto log = New("movrit-job", {OptSingleFile(path), OptRawMultiWriter(copy), OptClock(clock.AsClock()),
                                OptSeverity(SeverityTrace)});
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; ++i) (*log)->Trc().Num("i", i).Write();
  (*log)->Close();
  WaitBackgroundForTesting(*log);
  std::string data = ReadWholeFile(dir.path() + "/jobs/42.2025-03-04T17-05-09.log");
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 3);
  // The raw copy must match the file byte for byte, with the same lines in the same order.
  EXPECT_EQ(copy->Text(), data);
  EXPECT_EQ(ReadWholeFile(path), data);  // through the link
}

// The link that makes the file reachable is made in the background: Close waits for it, so a
// reader that opens the path as soon as Close returns finds every line.
TEST(FileLogger, PathReadsTheLinesAsSoonAsCloseReturns) {
  struct Case {
    std::string name;
    std::function<std::vector<LoggerOption>(const std::string& folder)> options;
    std::string path;  // below the folder
  };
  const std::vector<Case> cases = {
      {"single file",
       [](const std::string& folder) {
         return std::vector<LoggerOption>{OptSingleFile(folder + "/job.log")};
       },
       "job.log"},
      {"rotating file",
       [](const std::string& folder) {
         return std::vector<LoggerOption>{OptDestination(DstFile), OptFileOptions({.LogDir = folder})};
       },
       "svc.jsonl"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // A link made too late would show only in some runs, so each case is repeated 100 times, each
    // in a new folder where no earlier link can hide the delay.
    for (int i = 0; i < 100; ++i) {
      std::string folder = dir.path() + "/" + std::to_string(i) + "-" + c.name;
      auto log = New("svc", c.options(folder));
      ASSERT_TRUE(log) << log.error().message();
      (*log)->Inf().Num("i", i).Write();
      (*log)->Close();
      // Reads straight after Close, on purpose without WaitBackgroundForTesting, which would hide
      // the delay this test looks for.
      std::string data = ReadWholeFile(folder + "/" + c.path);
      // The closing brace pins the whole number: without it "i":1 would also match "i":10.
      ASSERT_THAT(data, ::testing::HasSubstr("\"i\":" + std::to_string(i) + "}")) << c.name << ", run " << i;
    }
  }
}

TEST(FileLogger, StandardErrorCopy) {
  TempDir dir;
  auto log =
      New("svc", {OptDestination(DstFile), OptFileOptions({.LogDir = dir.path(), .DebugToStderr = true})});
  ASSERT_TRUE(log);
  ::testing::internal::CaptureStderr();
  (*log)->Inf().Str("k", "v").Write();
  (*log)->Flush();
  // Flush has to come before this call, which ends the capture; a line written later would be
  // missing from err.
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only part of the line is compared because the time in front comes from the real clock. The
  // text also has no colour codes between its parts.
  EXPECT_THAT(err, ::testing::HasSubstr("INF > service=\"svc\" k=\"v\" \n"));
  (*log)->Close();
}

}  // namespace
}  // namespace scribbet

namespace scribbet {
namespace {

TEST(FileLogger, LocalTimeNamesAndLines) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // old serves only to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  // Makes the C library read the new TZ; conversions may otherwise go on using the zone loaded
  // earlier.
  tzset();
  {
    TempDir dir;
    FakeClock clock(testutil::RefTime() + 3h);  // 2025-03-04 20:05:09 UTC is 05:05:09 next day in Tokyo
    auto log = New("svc", {OptDestination(DstFile), OptClock(clock.AsClock()),
                           OptFileOptions({.LogDir = dir.path(), .UseLocalTime = true})});
    ASSERT_TRUE(log);
    (*log)->Inf().Write();
    (*log)->Close();
    WaitBackgroundForTesting(*log);
    // Both the file name and the time in the line must use the local date: 20:05:09 plus 9 hours
    // is 05:05:09 on March 5.
    EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"svc.2025-03-05T05-05-09.jsonl"});
    EXPECT_THAT(ReadWholeFile(dir.path() + "/svc.jsonl"),
                ::testing::HasSubstr(R"("time":"2025-03-05 05:05:09.042")"));
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace scribbet
