#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/testing/processes.h"
#include "nakku/json.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/docs/lock_file.h"
#include "ostrel/db/docs/open.h"
#include "ostrel/errors.h"
#include "ostrel/records_json.h"
#include "scribbet/test_util.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

DatabaseMeta StoredMeta(DatabaseImpl& db) {
  auto meta = db.Metadata();
  EXPECT_TRUE(meta);
  return meta ? *meta : DatabaseMeta{};
}

TEST(Database, OpenCreatesTheHexDirectoryLockFileAndMetadata) {
  TempDir dir;
  auto db = OpenDB(dir.path(), "abc");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), dir.path() + "/616263");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/616263/ostrel.lock"));
  auto meta = StoredMeta(*db);
  EXPECT_EQ(meta.DataLayoutVersion, "6.0.0");
  EXPECT_TRUE(meta.Created == meta.LastOpened);
  EXPECT_TRUE(meta.LastClosed.IsZero());
  EXPECT_EQ(db->Versions(), std::make_pair(std::string("6.13.0"), std::string("6.0.0")));
  EXPECT_TRUE(db->IsEmpty());
  ASSERT_TRUE(db->Close(base::Background()));
  ASSERT_TRUE(db->Close(base::Background()));  // twice is fine
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/616263/ostrel.lock"));
  EXPECT_FALSE(db->IsEmpty());
  EXPECT_TRUE(db->Compact());
  auto c = db->Collection("x");
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsError(c.error(), ErrEngineClosed));
}

// A store that cannot be walked proves nothing about its contents: IsEmpty must not answer
// "empty" then (a caller might take that as leave to initialise over the data).
TEST(Database, IsEmptyIsFalseWhenTheStoreCannotBeWalked) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->IsEmpty());
  ASSERT_TRUE(db->store().Close());  // the store fails every walk from now on
  EXPECT_FALSE(db->IsEmpty());
}

TEST(Database, ReopenKeepsCreatedAndCountsAndShowsLastClosed) {
  TempDir dir;
  Time created;
  {
    auto db = OpenDB(dir.path());
    ASSERT_TRUE(db);
    created = StoredMeta(*db).Created;
    auto a = db->Collection("b");
    auto b = db->Collection("a");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*a)->InsertJSON(Bg(), R"({"_id":"1"})"));
    ASSERT_TRUE((*a)->InsertJSON(Bg(), R"({"_id":"2"})"));
    ASSERT_TRUE((*b)->InsertJSON(Bg(), R"({"_id":"1"})"));
    ASSERT_TRUE(db->Close(base::Background()));
  }
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  auto meta = StoredMeta(*db);
  EXPECT_TRUE(meta.Created == created);
  EXPECT_FALSE(meta.LastClosed.IsZero());
  EXPECT_GT(meta.LastOpened.UnixNanos(), created.UnixNanos());
  auto names = db->ListCollections();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db->counters().Value("b"), 2);
  EXPECT_EQ(db->counters().Value("a"), 1);
  ASSERT_TRUE(db->Close(base::Background()));
}

// The collection list with counts: names in byte order, a collection with nothing written yet
// counted 0.
TEST(Database, ListCollectionsExPairsNamesWithTheirCounts) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  auto b = db->Collection("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->InsertJSON(Bg(), R"({"_id":"1"})"));
  ASSERT_TRUE((*b)->InsertJSON(Bg(), R"({"_id":"2"})"));
  ASSERT_TRUE(db->Collection("a"));
  auto infos = db->ListCollectionsEx();
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].Name, "a");
  EXPECT_EQ((*infos)[0].DocumentCount, 0);
  EXPECT_EQ((*infos)[1].Name, "b");
  EXPECT_EQ((*infos)[1].DocumentCount, 2);
  ASSERT_TRUE(db->Close(base::Background()));
}

// The collection handle logs its registration steps and the outcome of what it hands on.
TEST(Database, CollectionHandleLogsItsSteps) {
  TempDir dir;
  auto log = testing::CaptureLog();
  ASSERT_TRUE(log.logger);
  auto db = OpenOrCreate(dir.path(), "testdb", {WithLogger(log.logger)});
  ASSERT_TRUE(db) << db.error().message();
  auto jobs = (*db)->Collection("jobs");
  ASSERT_TRUE(jobs);
  ASSERT_TRUE((*db)->Collection("jobs"));
  ASSERT_TRUE((*jobs)->EnsureIndices({IndexDescription{"byA", "a", {}, IndexType::General}}));
  auto bad = (*jobs)->Insert(Bg(), nakku::Json(std::nan("")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to encode object to JSON", 0), 0u) << bad.error().message();
  ASSERT_TRUE((*db)->Close(Bg()));
  log.logger->Flush();
  std::string text = log.out->Text();
  for (const char* want : {"Acquiring or creating collection jobs", "Created new collection jobs",
                           "Collection jobs is already known, returning existing instance",
                           "Finished acquiring or creating collection jobs", "New index created: byA",
                           "Rebuilding indices for collection jobs", "newIndices", "nakku.EncodeJSON",
                           "collection.newCollection", "collection.EnsureIndices"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

TEST(Database, SameProcessCannotOpenTwice) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  auto second =
      OpenOrCreate(dir.path(), "testdb", {WithLogger(scribbet::NewDiscard()), WithOpenLockTimeout(300ms)});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "could not acquire lock on database: failed to lock file: lock timeout exceeded");
  EXPECT_TRUE(second.error().Is(ErrLockTimeout));
  ASSERT_TRUE(db->Close(base::Background()));
  auto third = OpenOrCreate(dir.path(), "testdb", {WithLogger(scribbet::NewDiscard())});
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->Close(base::Background()));
}

// The second process of the lock test: tries to open the database named by the environment
// and reports the result on a descriptor. Does nothing in a normal test run.
TEST(LockChild, Opener) {
  const char* dir = std::getenv("OSTREL_LOCK_CHILD_DIR");
  const char* fd_text = std::getenv("OSTREL_LOCK_CHILD_FD");
  if (!dir || !fd_text) GTEST_SKIP() << "runs only as the lock test's child";
  auto start = std::chrono::steady_clock::now();
  auto other = OpenOrCreate(dir, "testdb", {WithLogger(scribbet::NewDiscard()), WithOpenLockTimeout(1s)});
  auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string report =
      (other ? std::string("opened") : other.error().message()) + "|" + std::to_string(waited);
  (void)!::write(std::atoi(fd_text), report.data(), report.size());
  ::_exit(0);
}

// A second process waits out the lock timeout and is refused with the error whose text names
// both "lock" and "timeout".
TEST(Database, SecondProcessIsRefusedAfterTheTimeout) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const base::testing::ChildEnvironment env(
      {"OSTREL_LOCK_CHILD_DIR=" + dir.path(), "OSTREL_LOCK_CHILD_FD=" + std::to_string(pipefd[1])});
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
    ::execle("/proc/self/exe", "lock-child", "--gtest_filter=LockChild.Opener", static_cast<char*>(nullptr),
             env.envp());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto bar = report.find('|');
  ASSERT_NE(bar, std::string::npos) << report;
  EXPECT_EQ(report.substr(0, bar),
            "could not acquire lock on database: failed to lock file: lock timeout exceeded");
  EXPECT_GE(std::stoi(report.substr(bar + 1)), 1000);
  ASSERT_TRUE(db->Close(base::Background()));
}

TEST(Database, RefusesForeignStoresBadLayoutsAndMissingLogger) {
  TempDir dir;
  {
    auto db = OpenDB(dir.path());
    ASSERT_TRUE(db);
    auto e = db->Engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->Delete(Bg(), MetadataKey()));
    ASSERT_TRUE((*e)->Put(Bg(), "x", "y"));
    ASSERT_TRUE(db->Close(base::Background()));
  }
  auto foreign = OpenOrCreate(dir.path(), "testdb", {WithLogger(scribbet::NewDiscard())});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "doesn't look like a OstrelDB V6+ database, cannot open it");

  TempDir dir2;
  {
    auto db = OpenDB(dir2.path());
    ASSERT_TRUE(db);
    auto e = db->Engine();
    ASSERT_TRUE((*e)->Put(
        Bg(), MetadataKey(),
        R"({"lastOpened":"2024-01-01T00:00:00Z","lastClosed":"2024-01-01T00:00:00Z","dataLayoutVersion":"5.2.0","created":"2024-01-01T00:00:00Z"})"));
    ASSERT_TRUE(db->Close(base::Background()));
  }
  auto old = OpenOrCreate(dir2.path(), "testdb", {WithLogger(scribbet::NewDiscard())});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "incompatible data layout version: 5.2.0 (this build reads layouts from 6.0.0 up to 6.0.0)");

  TempDir dir3;
  auto nolog = OpenOrCreate(dir3.path(), "testdb", {});
  ASSERT_FALSE(nolog);
  EXPECT_EQ(nolog.error().message(), "logger is mandatory, use WithLogger() option to provide one");
  auto again =
      OpenOrCreate(dir3.path(), "testdb", {WithLogger(scribbet::NewDiscard()), WithOpenLockTimeout(500ms)});
  ASSERT_TRUE(again) << again.error().message();  // the failed open left the folder unlocked
  ASSERT_TRUE((*again)->Close(base::Background()));
}

TEST(Database, CountersLoadFromTheirStoredForms) {
  TempDir dir;
  {
    auto db = OpenDB(dir.path());
    ASSERT_TRUE(db);
    auto e = *db->Engine();
    ASSERT_TRUE(e->Put(Bg(), CollCounterKey("text"), "42"));
    ASSERT_TRUE(e->Put(Bg(), CollCounterKey("junk"), "abc"));
    ASSERT_TRUE(e->Put(Bg(), CollCounterKey("bin"), std::string("\x2A\0\0\0\0\0\0\0", 8)));
    ASSERT_TRUE(e->Put(Bg(), CollCounterKey(""), "9"));
    db->counters().Clear();  // what Close would store is what was just written
    db->LoadCollCounters();
    EXPECT_EQ(db->counters().Value("text"), 42);
    EXPECT_EQ(db->counters().Value("junk"), 0);
    EXPECT_EQ(db->counters().Value("bin"), 42);
    EXPECT_FALSE(db->counters().Exists(""));
    ASSERT_TRUE(db->Close(base::Background()));
  }
}

TEST(Database, CollectionNamesWithTheSeparatorAreRefused) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  auto bad = db->Collection(
      "a\x1F"
      "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "collection name cannot contain the byte 0x1F");
  auto good = db->Collection("jobs");
  ASSERT_TRUE(good);
  EXPECT_TRUE(db->counters().Exists("jobs"));
  auto raw = (*db->Engine())->Get(Bg(), CollMetaKey("jobs"));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with(R"({"name":"jobs","created":")"));
  auto stats = db->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("collectionCount"), Value(int64_t{1}));
  EXPECT_TRUE(stats->contains("engine"));
  ASSERT_TRUE(db->Close(base::Background()));
}

}  // namespace
}  // namespace ostrel::db::docs
