#include "movrit/scripting/fs_watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "movrit/scripting/watch_test_util.h"

namespace movrit::scripting {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace testing;

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

void Append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app) << text;
}

class FsWatcherTest : public ::testing::Test {
 protected:
  // A script that sets a watcher up with setup (the watcher is w), starts it with a callback
  // that notes "<Event> <Object>", and waits for the halt; the test folder is DIR.
  std::string WatchScript(std::string_view setup,
                          std::string_view callback = "note(e.Event + ' ' + e.Object)") {
    return "var DIR = " + Js(dir_.path()) + ";\nvar w = new FsWatcher();\n" + std::string(setup) +
           "\nw.Start(function (e) { " + std::string(callback) +
           " });\nready();\nWaitForHaltSignal();\nw.Stop();\n";
  }

  void Start(std::string_view setup, std::chrono::nanoseconds timeout = 0ns) {
    run_.Start(WatchEngine(JobId(), {FsWatcherExtension()}), WatchScript(setup), timeout);
    ASSERT_TRUE(run_.WaitReady());
  }

  static std::string JobId() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  TempDir dir_;
  ScriptThread run_{JobId(), dir_.path() + "/"};
};

// Each kind is reported only when its flag was set before Start; names pass the inclusion
// filter unless the exclusion filter takes them; a sentinel file marks the end, since events of
// one folder arrive in order.
TEST_F(FsWatcherTest, ReportsTheChosenKindsOfChangeThroughTheFilters) {
  struct Case {
    std::string setup;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"Create a.csv", "Create b.csv", "Create end.csv"}},
      {"w.NotifyWrite = true; w.NotifyRemove = true; w.NotifyRename = true;",
       {"Create a.csv", "Write a.csv", "Rename a.csv", "Create b.csv", "Remove b.csv", "Create end.csv"}},
      {"w.NotifyCreate = false; w.NotifyChmod = true;", {"Chmod b.csv", "Chmod end.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    TempDir dir;
    ScriptThread run(JobId(), dir.path() + "/");
    run.Start(WatchEngine(JobId(), {FsWatcherExtension()}),
              "var w = new FsWatcher();\n" + c.setup +
                  "\nw.InclusionFilter = ['*.csv']; w.ExclusionFilter = ['tmp*'];"
                  "\nw.WatchDir(" +
                  Js(dir.path()) +
                  ");\nw.Start(function (e) { note(e.Event + ' ' + e.Object); });\n"
                  "ready();\nWaitForHaltSignal();\nw.Stop();\n");
    ASSERT_TRUE(run.WaitReady());
    Touch(dir / "a.csv");
    Touch(dir / "tmp1.csv");
    Touch(dir / "a.txt");
    Append(dir / "a.csv", "hello");
    ::rename((dir / "a.csv").c_str(), (dir / "b.csv").c_str());
    ::chmod((dir / "b.csv").c_str(), 0600);
    ::unlink((dir / "b.csv").c_str());
    Touch(dir / "end.csv");
    ::chmod((dir / "end.csv").c_str(), 0600);
    std::vector<std::string> notes = run.WaitNotes(c.want.size());
    EXPECT_THAT(notes, ElementsAreArray(c.want));
    auto st = run.Finish();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(run.Notes().size(), c.want.size());
  }
}

// A folder made below a recursive folder after Start is watched from then on, with what was
// made in it at once; a subfolder that existed before Start is not, nor are subfolders of a
// folder watched without recursion.
TEST_F(FsWatcherTest, FollowsSubfoldersMadeAfterStartBelowARecursiveFolder) {
  std::filesystem::create_directories(dir_ / "deep/old");
  std::filesystem::create_directories(dir_ / "flat");
  Start("w.WatchDir(DIR + '/deep', true); w.WatchDir(DIR + '/flat'); w.NotifyWrite = true;");
  Touch(dir_ / "deep/old/before.txt");
  std::filesystem::create_directories(dir_ / "deep/new/inner");
  Touch(dir_ / "deep/new/inner/x.txt");
  // Once its creation is reported the file's folder is watched, so its writes are seen.
  ASSERT_EQ(run_.WaitNotes(3).size(), 3u);
  Append(dir_ / "deep/new/inner/x.txt", "data");
  std::filesystem::create_directories(dir_ / "flat/sub");
  Touch(dir_ / "flat/sub/y.txt");
  Touch(dir_ / "deep/end");
  std::vector<std::string> notes = run_.WaitNotes(6);
  EXPECT_THAT(notes, ElementsAre("Create deep/new", "Create deep/new/inner", "Create deep/new/inner/x.txt",
                                 "Write deep/new/inner/x.txt", "Create flat/sub", "Create deep/end"));
  ASSERT_TRUE(run_.Finish().has_value());
  EXPECT_EQ(run_.Notes().size(), 6u);
}

// A subfolder removed and made again under the same name is watched again.
TEST_F(FsWatcherTest, FollowsASubfolderMadeAgainAfterItsRemoval) {
  Start("w.WatchDir(DIR, true); w.NotifyRemove = true;");
  std::filesystem::create_directories(dir_ / "sub");
  Touch(dir_ / "sub/one");
  ASSERT_EQ(run_.WaitNotes(2).size(), 2u);
  std::filesystem::remove_all(dir_ / "sub");
  ASSERT_EQ(run_.WaitNotes(4).size(), 4u);
  std::filesystem::create_directories(dir_ / "sub");
  ASSERT_EQ(run_.WaitNotes(5).size(), 5u);  // the folder's watch is in place once its creation is reported
  Touch(dir_ / "sub/two");
  EXPECT_THAT(run_.WaitNotes(6), ElementsAre("Create sub", "Create sub/one", "Remove sub/one", "Remove sub",
                                             "Create sub", "Create sub/two"));
}

TEST_F(FsWatcherTest, DelaysEachCallbackAndStampsTheTimeOfTheCall) {
  Start("w.WatchDir(DIR); w.DelayBySeconds = 1;");
  auto made = std::chrono::system_clock::now();
  Touch(dir_ / "late");
  std::vector<std::string> notes = run_.WaitNotes(1);
  auto called = std::chrono::system_clock::now();
  ASSERT_THAT(notes, ElementsAre("Create late"));
  EXPECT_GE(called - made, 1s);
  ASSERT_TRUE(run_.Finish().has_value());

  ScriptThread stamps(JobId() + "-stamp", "");
  stamps.Start(WatchEngine(JobId() + "-stamp", {FsWatcherExtension()}),
               "var w = new FsWatcher(); w.WatchDir(" + Js(dir_.path()) +
                   "); w.DelayBySeconds = 1;"
                   "w.Start(function (e) { note(e.TimeStamp); note(String(Math.abs(Date.parse(e.TimeStamp) - "
                   "Date.now()) < 1500)); });"
                   "ready(); WaitForHaltSignal(); w.Stop();");
  ASSERT_TRUE(stamps.WaitReady());
  Touch(dir_ / "stamped");
  notes = stamps.WaitNotes(2);
  ASSERT_EQ(notes.size(), 2u);
  // "2006-01-02T15:04:05Z": whole seconds in UTC.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(notes[0].size(), shape.size()) << notes[0];
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(notes[0][i])) != 0
                                : notes[0][i] == shape[i])
        << notes[0];
  }
  EXPECT_EQ(notes[1], "true");
}

// Stop before Start and twice, Start with a non-function, WatchDir twice before and after
// Start, Stop from inside the callback, and a callback that throws.
TEST_F(FsWatcherTest, StartStopAndWatchDirEdges) {
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  const std::string script = "var DIR = " + Js(dir_.path()) + R"(;
    var idle = new FsWatcher(); idle.Stop(); idle.Stop(); note('stopped twice');
    var none = new FsWatcher(); none.WatchDir(DIR); none.Start(42);
    var w = new FsWatcher();
    w.WatchDir(DIR + '/a', false); w.WatchDir(DIR + '/a', true);   // the second flag wins
    var calls = 0;
    w.Start(function (e) {
      calls++;
      if (e.Object == DIR + '/b/stop') { w.Stop(); note('stopped inside'); return; }
      note(e.Object);
      throw new Error('dropped');
    });
    w.WatchDir(DIR + '/b', false); w.WatchDir(DIR + '/b', true);   // after Start the first flag stays
    ready();
    WaitForHaltSignal();
    w.Stop(); w.Stop();
    note('calls ' + calls);
  )";
  run_.Start(WatchEngine(JobId(), {FsWatcherExtension()}), script);
  ASSERT_TRUE(run_.WaitReady());
  Touch(dir_ / "top");  // only the never-started watcher watches the folder itself
  std::filesystem::create_directories(dir_ / "a/sub");
  Touch(dir_ / "a/sub/in-a");
  std::filesystem::create_directories(dir_ / "b/sub");
  Touch(dir_ / "b/sub/in-b");  // b is not recursive: not reported
  Touch(dir_ / "b/stop");
  // The stop inside the callback can follow the fourth note at once: wait for all five.
  std::vector<std::string> notes = run_.WaitNotes(5);
  EXPECT_THAT(notes, ElementsAre("stopped twice", "a/sub", "a/sub/in-a", "b/sub", "stopped inside"));
  Touch(dir_ / "b/after-stop");
  auto st = run_.Finish();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(run_.Notes(),
              ElementsAre("stopped twice", "a/sub", "a/sub/in-a", "b/sub", "stopped inside", "calls 4"));
}

// The run ends at its time-out while its watcher has events on the way: the run reports the
// time-out, the watcher stops with it, and later changes call nobody.
TEST_F(FsWatcherTest, ARunThatTimesOutWithPendingEventsEndsCleanly) {
  for (std::string_view wait : {"while (true) {}", "WaitForHaltSignal()", "Sleep(60000)"}) {
    SCOPED_TRACE(wait);
    TempDir dir;
    ScriptThread run(JobId(), dir.path() + "/");
    run.Start(WatchEngine(JobId(), {FsWatcherExtension()}),
              "var w = new FsWatcher(); w.NotifyWrite = true; w.WatchDir(" + Js(dir.path()) +
                  ", true);\n"
                  "w.Start(function (e) { note(e.Object); var until = Date.now() + 20; while (Date.now() < "
                  "until) {} "
                  "});\n"
                  "ready();\n" +
                  std::string(wait) + ";\n",
              1s);  // whole seconds: the run's deadline and the end of its context coincide
    ASSERT_TRUE(run.WaitReady());
    for (int i = 0; i < 200; ++i) Touch(dir / ("f" + std::to_string(i)));
    ASSERT_TRUE(run.WaitEnded(20s));
    auto st = run.Finish();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "script execution timed out: run loop halted");
    const size_t seen = run.Notes().size();
    EXPECT_LT(seen, 200u);
    for (int i = 0; i < 20; ++i) Touch(dir / ("after" + std::to_string(i)));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run.Notes().size(), seen);
  }
}

// A script that fails after Start ends its run; its watcher stops with it.
TEST_F(FsWatcherTest, AWatcherStopsWhenItsRunCrashes) {
  run_.Start(WatchEngine(JobId(), {FsWatcherExtension()}),
             "var w = new FsWatcher(); w.WatchDir(" + Js(dir_.path()) +
                 "); w.Start(function (e) { note(e.Object); }); ready(); throw new Error('boom');");
  ASSERT_TRUE(run_.WaitEnded());
  auto st = run_.Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("boom"));
  Touch(dir_ / "late");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(run_.Notes().empty());
}

// Thousands of changes queued while the first callback holds the run come through in many
// batches: each is reported once and in the order it was made.
TEST_F(FsWatcherTest, ABacklogComesThroughWholeAndInOrder) {
  run_.Start(WatchEngine(JobId(), {FsWatcherExtension()}), "var DIR = " + Js(dir_.path()) + R"(;
               var w = new FsWatcher(); w.WatchDir(DIR); w.NotifyWrite = true; w.NotifyRemove = true;
               w.Start(function (e) {
                 note(e.Event + ' ' + e.Object);
                 if (e.Object == DIR + '/hold') while (!FileExists(DIR + '/go')) {}
               });
               ready(); WaitForHaltSignal(); w.Stop(); )");
  ASSERT_TRUE(run_.WaitReady());
  std::vector<std::string> want = {"Create hold"};
  Touch(dir_ / "hold");
  ASSERT_EQ(run_.WaitNotes(1, 60s).size(), 1u);
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(i);
    Touch(dir_ / name);
    want.push_back("Create " + name);
    if (i % 3 == 0) {
      Append(dir_ / name, "x");
      want.push_back("Write " + name);
    }
    if (i % 5 == 0) {
      ::unlink((dir_ / name).c_str());
      want.push_back("Remove " + name);
    }
  }
  Touch(dir_ / "go");
  want.push_back("Create go");
  EXPECT_THAT(run_.WaitNotes(want.size(), 120s), ElementsAreArray(want));
  ASSERT_TRUE(run_.Finish().has_value());
  EXPECT_EQ(run_.Notes().size(), want.size());
}

// Changes the notifier's queue could not hold are reported as one overflow event instead of
// being lost silently, whatever the filters.
TEST_F(FsWatcherTest, AQueueOverflowIsReportedToTheScript) {
  int max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  ASSERT_LE(max_queued, 100000) << "the machine's inotify queue is too long for this test";
  // The callback of "hold" keeps the watcher's loop waiting while the test overflows the
  // queue. The flood is filtered out, so the loop reads through it without handing each file
  // to the run (a round trip per change took longer than the test waits on a loaded machine).
  run_.Start(WatchEngine(JobId(), {FsWatcherExtension()}), "var DIR = " + Js(dir_.path()) + R"(;
               var w = new FsWatcher(); w.WatchDir(DIR); w.ExclusionFilter = ['f*', 'go'];
               w.Start(function (e) {
                 if (e.Event == EVT_OVERFLOW) { note('overflow ' + JSON.stringify(e.Object)); return; }
                 note('holding ' + e.Object);
                 while (!FileExists(DIR + '/go')) {}
               });
               ready(); WaitForHaltSignal(); w.Stop(); )");
  ASSERT_TRUE(run_.WaitReady());
  Touch(dir_ / "hold");
  // Only once the loop is held does the queue fill up behind it.
  ASSERT_THAT(run_.WaitNotes(1, 60s), ElementsAre("holding hold"));
  for (int i = 0; i < max_queued + 100; ++i) Touch(dir_ / ("f" + std::to_string(i)));
  Touch(dir_ / "go");
  EXPECT_THAT(run_.WaitNotes(2, 60s), ElementsAre("holding hold", "overflow \"\""));
  ASSERT_TRUE(run_.Finish().has_value());
  EXPECT_THAT(run_.Notes(), ElementsAre("holding hold", "overflow \"\""));
}

}  // namespace
}  // namespace movrit::scripting
