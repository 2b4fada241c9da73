#include "movrit/scripting/remote_watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "kavel/localfs/encrypted_fs.h"
#include "movrit/scripting/fs_watcher.h"
#include "movrit/scripting/watch_test_util.h"

namespace movrit::scripting {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

// An engine whose stored definitions are "plain" (the folder as a local disk) and "secret"
// (the same folder as an encrypted local disk).
skrivo::SkrivoEngine EngineOver(const std::string& job, const std::string& dir) {
  skrivo::SkrivoEngine engine = WatchEngine(job, {FsWatcherExtension(), RemoteWatcherExtension()});
  engine.OnVFSByNameNeeded = [dir](std::string_view name) -> base::Result<skrivo::VFSDefinition> {
    if (name == "plain") return skrivo::VFSDefinition{"Disk", dir, ""};
    if (name == "secret") return skrivo::VFSDefinition{"Disk", dir, R"({"encryption_pass":"pw"})"};
    return base::Fail(base::Error("VFS profile not found: " + std::string(name)));
  };
  return engine;
}

std::string JobId() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void WriteLocal(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

std::vector<std::string> With(const std::vector<std::string>& notes, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    if (n.starts_with(prefix)) out.push_back(n.substr(prefix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same changes, made through an encrypted file system, seen by both watchers: the local one
// on the folder, the remote one polling the encrypted file system over it.
TEST(RemoteWatcherTest, ReportsTheSameEventsAsTheLocalWatcherOverAnEncryptedFileSystem) {
  TempDir dir, host;
  ScriptThread run(JobId(), dir.path());
  run.Start(EngineOver(JobId(), dir.path()), R"(
    var filters = function (w) { w.InclusionFilter = ['*.txt', 'sub']; w.NotifyRemove = true; };
    var local = new FsWatcher(); filters(local); local.WatchDir()" +
                                                 Js(dir.path()) + R"(, true);
    local.Start(function (e) { note('local ' + e.Event + ' ' + e.Object); });
    var remote = new RemoteWatcher('secret'); filters(remote); remote.WatchDir('/', true);
    remote.Start(1, function (e) { note('remote ' + e.Event + ' ' + e.Object); });
    ready(); WaitForHaltSignal(); remote.Stop(); local.Stop();
  )");
  ASSERT_TRUE(run.WaitReady());
  auto fs = kavel::localfs::NewCryptFS(
      "pw", {kavel::WithRoot(dir.path()),
             kavel::WithPermissionChecker(kavel::NewPermChecker({{"/", kavel::AllPerms()}}))});
  ASSERT_TRUE(fs);
  auto ctx = base::Context::Background();
  WriteLocal(host / "plain", "content");
  ASSERT_TRUE((*fs)->ImportFile(host / "plain", "/a.txt"));
  ASSERT_TRUE((*fs)->MkdirAll(ctx, "/sub"));
  ASSERT_TRUE((*fs)->ImportFile(host / "plain", "/sub/x.txt"));
  ASSERT_TRUE((*fs)->ImportFile(host / "plain", "/skipped.bin"));
  auto counted = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (With(run.Notes(), "remote ").size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(counted(3));
  ASSERT_TRUE((*fs)->Remove(ctx, "/sub/x.txt"));
  ASSERT_TRUE((*fs)->Remove(ctx, "/a.txt"));
  ASSERT_TRUE(counted(5));
  ASSERT_TRUE(run.Finish().has_value());
  const auto remote = With(run.Notes(), "remote ");
  EXPECT_THAT(remote, ElementsAre("Create /a.txt", "Create /sub", "Create /sub/x.txt", "Remove /a.txt",
                                  "Remove /sub/x.txt"));
  EXPECT_EQ(With(run.Notes(), "local "), remote);
}

// Polls of the local disk: existing entries come as created one interval after Start, a
// rewrite is a change only with NotifyModify, a removal carries the last time seen, WatchDir
// of a watched folder reports it all again, a folder that cannot be listed for a while reports
// only the differences afterwards, and Stop works before Start and twice.
TEST(RemoteWatcherTest, PollsReportCreationsChangesAndRemovals) {
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  WriteLocal(dir / "in/old.txt", "1");
  ::utimensat(AT_FDCWD, (dir / "in/old.txt").c_str(),
              std::array<timespec, 2>{timespec{1000000000, 0}, timespec{1000000000, 0}}.data(), 0);
  ScriptThread run(JobId(), dir.path());
  run.Start(EngineOver(JobId(), dir.path()), R"(
    var idle = new RemoteWatcher('plain'); idle.Stop(); idle.Stop();
    var w = new RemoteWatcher('plain'); w.NotifyModify = true; w.NotifyRemove = true; w.WatchDir('/in');
    w.Start(1, function (e) { note(e.Event + ' ' + e.Object + (e.Object == '/in/old.txt' ? ' ' + e.TimeStamp : '')); });
    w.Start(1, function (e) { note('second start ' + e.Object); });
    ready();
    WaitForHaltSignal(); w.Stop(); w.Stop();
  )");
  ASSERT_TRUE(run.WaitReady());
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(run.WaitNotes(1), ElementsAre("Create /in/old.txt 2001-09-09T01:46:40Z"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  WriteLocal(dir / "in/old.txt", "22");
  WriteLocal(dir / "in/new.txt", "3");
  auto notes = run.WaitNotes(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(notes.begin() + 1, notes.end()),
      ::testing::UnorderedElementsAre("Create /in/new.txt", ::testing::StartsWith("Modify /in/old.txt 20")));
  // Away for a few polls: nothing is reported, and on its return only what changed.
  std::filesystem::rename(dir / "in", dir / "away");
  std::this_thread::sleep_for(2500ms);
  ::unlink((dir / "away/new.txt").c_str());
  std::filesystem::rename(dir / "away", dir / "in");
  notes = run.WaitNotes(4);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[3], "Remove /in/new.txt");
  ASSERT_TRUE(run.Finish().has_value());
  EXPECT_EQ(run.Notes().size(), 4u);
}

TEST(RemoteWatcherTest, ANameWithoutADefinitionEndsTheRun) {
  TempDir dir;
  ScriptThread run(JobId(), "");
  run.Start(EngineOver(JobId(), dir.path()), "var w = new RemoteWatcher('nope'); note('not reached');");
  ASSERT_TRUE(run.WaitEnded());
  auto st = run.Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("new VirtualFSByName(\"nope\"): VFS profile not found: nope"));
  EXPECT_TRUE(run.Notes().empty());
}

// A run that times out while its remote watcher polls ends cleanly and nothing is called after.
TEST(RemoteWatcherTest, AWatcherStopsWithItsRun) {
  TempDir dir;
  ScriptThread run(JobId(), dir.path());
  run.Start(
      EngineOver(JobId(), dir.path()),
      "var w = new RemoteWatcher('plain'); w.WatchDir('/'); w.Start(1, function (e) { note(e.Object); });"
      "ready(); WaitForHaltSignal();",
      1s);
  ASSERT_TRUE(run.WaitReady());
  ASSERT_TRUE(run.WaitEnded());
  auto st = run.Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "script execution timed out: run loop halted");
  WriteLocal(dir / "late.txt", "x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(run.Notes().empty());
}

}  // namespace
}  // namespace movrit::scripting
