#include "movrit/jobs/job_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "movrit/jobs/test_util.h"
#include "scribbet/test_util.h"

namespace movrit::jobs {
namespace {

using namespace std::chrono_literals;

using TempFolder = scribbet::testutil::TempDir;
using testing::ReadAll;

TEST(NotifierTest, WakeUpsCoalesceAndWriteNeverBlocks) {
  auto n = std::make_shared<sseNotifier>();
  auto [q, unsubscribe] = n->Subscribe();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(n->Write("line\n").has_value());
  EXPECT_EQ(q->WaitFor(0ms), WakeQueue::WaitResult::kWoken);
  EXPECT_EQ(q->WaitFor(0ms), WakeQueue::WaitResult::kTimedOut);  // exactly one was pending
  n->Close();
  EXPECT_EQ(q->Wait(), WakeQueue::WaitResult::kClosed);
  EXPECT_TRUE(n->Write("after close\n").has_value());
  unsubscribe();  // after close: no effect
}

TEST(NotifierTest, SubscribeAfterCloseGivesAClosedQueue) {
  auto n = std::make_shared<sseNotifier>();
  n->Close();
  n->Close();
  auto [q, unsubscribe] = n->Subscribe();
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(q->Wait(), WakeQueue::WaitResult::kClosed);
  unsubscribe();
}

TEST(NotifierTest, UnsubscribeRemovesOnlyThatFollowerOnce) {
  auto n = std::make_shared<sseNotifier>();
  auto [a, unsub_a] = n->Subscribe();
  auto [b, unsub_b] = n->Subscribe();
  auto [c, unsub_c] = n->Subscribe();
  unsub_b();
  unsub_b();
  EXPECT_EQ(n->Followers(), 2u);
  ASSERT_TRUE(n->Write("x").has_value());
  EXPECT_TRUE(a->Pending());
  EXPECT_FALSE(b->Pending());
  EXPECT_TRUE(c->Pending());
  EXPECT_FALSE(b->Closed());  // unsubscribing does not close the queue
  n->Close();
  EXPECT_TRUE(a->Closed() && c->Closed());
}

TEST(NotifierTest, WaitWithContextEndsWhenTheContextEnds) {
  auto n = std::make_shared<sseNotifier>();
  auto [q, unsubscribe] = n->Subscribe();
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_EQ(q->Wait(ctx), WakeQueue::WaitResult::kTimedOut);
  t.join();
}

class JobLogTest : public ::testing::Test {
 protected:
  JobLogTable logs_;

  // A new job log, kept in the table as a job service keeps it.
  JobLogPtr createJobLogIn(const std::string& folder, std::string_view job_id) {
    JobLogPtr log = jobs::createJobLogIn(folder, job_id);
    logs_.Put(job_id, log);
    return log;
  }
};

TEST_F(JobLogTest, FileNameModesAndLinesAtTraceLevel) {
  TempFolder dir;
  JobLogPtr log = createJobLogIn(dir.path(), "job-1");
  EXPECT_EQ(log->LogPath, dir.path() + "/jobs/job-1.log");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  log->Logger->Trc().Svc("jobs").Str("k", "v").Write();
  log->Logger->Inf().Comment("hello").Write();
  log->Close();
  std::istringstream lines(ReadAll(log->LogPath));
  std::string first, second;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second));
  EXPECT_EQ(nlohmann::json::parse(first)["k"], "v");
  EXPECT_EQ(nlohmann::json::parse(second)["comment"], "hello");
  ASSERT_EQ(::stat(log->LogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto ended = logs_.GetJobLog("job-1");  // still found after the close
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)->LogPath, log->LogPath);
}

TEST_F(JobLogTest, FollowerIsWokenForEachLineAndClosedAtTheEnd) {
  TempFolder dir;
  JobLogPtr log = createJobLogIn(dir.path(), "job-follow");
  auto [q, unsubscribe] = log->Subscribe();
  int wakeups = 0;
  std::thread follower([&, q = q] {
    while (q->Wait() == WakeQueue::WaitResult::kWoken) ++wakeups;
  });
  for (int i = 0; i < 20; ++i) {
    log->Logger->Inf().Num("i", i).Write();
    log->Logger->Flush();
    // Each line is read before the next is written, so no wake-ups coalesce.
    while (q->Pending()) std::this_thread::sleep_for(1ms);
  }
  log->Close();
  follower.join();
  EXPECT_EQ(wakeups, 20);
  std::string data = ReadAll(log->LogPath);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 20);
}

TEST_F(JobLogTest, CloseActsOnceAndASecondLogForTheIdTruncatesAndReplaces) {
  TempFolder dir;
  JobLogPtr first = createJobLogIn(dir.path(), "job-2");
  first->Logger->Inf().Comment("old").Write();
  first->Close();
  first->Close();
  logs_.closeAndRemoveJobLog("job-2");
  EXPECT_FALSE(logs_.GetJobLog("job-2").has_value());
  logs_.closeAndRemoveJobLog("job-2");  // nothing left: no effect

  JobLogPtr second = createJobLogIn(dir.path(), "job-2");
  EXPECT_EQ(logs_.GetJobLog("job-2").value(), second);
  second->Close();
  EXPECT_EQ(ReadAll(second->LogPath), "");
}

TEST_F(JobLogTest, UnwritableFolderStillGivesALoggerAndClosesFollowers) {
  TempFolder dir;
  std::ofstream(dir.path() + "/jobs") << "a file where the folder should be";
  JobLogPtr log = createJobLogIn(dir.path(), "job-3");
  ASSERT_NE(log->Logger, nullptr);
  auto [q, unsubscribe] = log->Subscribe();
  log->Logger->Inf().Comment("nowhere").Write();
  log->Close();
  while (q->Wait() == WakeQueue::WaitResult::kWoken) {
  }
  EXPECT_TRUE(q->Closed());
}

// What a syncer asked of the device, each ask then done by the device unless answer refuses it.
// The first ask after HoldTheNext is held until Release, so that the logs handed over
// meanwhile make the next round together.
}  // namespace
}  // namespace movrit::jobs

namespace movrit::jobs {
namespace {

size_t MappedRegions() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Closed handles stay in the table for a day; their loggers' threads (and thread stacks) must
// not stay with them, or a busy day runs the process out of address-space mappings.
TEST_F(JobLogTest, ClosedHandlesKeepNoWriterThreads) {
  TempFolder dir;
  std::vector<JobLogPtr> kept;
  auto write_and_close = [&](int n) {
    for (int i = 0; i < n; ++i) {
      JobLogPtr log = createJobLogIn(dir.path(), "job-many-" + std::to_string(kept.size()));
      log->Logger->Inf().Comment("line").Write();
      log->Close();
      kept.push_back(log);
    }
  };
  write_and_close(20);  // the first ones start the logger's process-wide helpers
  std::this_thread::sleep_for(500ms);
  const size_t before = MappedRegions();
  write_and_close(300);
  // Threads that ended are joined in the background: wait for that, not for a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (MappedRegions() >= before + 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LT(MappedRegions(), before + 100);
}

// A commit of a round's records that takes every one of them.
std::vector<base::Status> CommitEvery(cfg::Store&, std::vector<cfg::JobRecord>& records) {
  return std::vector<base::Status>(records.size(), base::Ok());
}

// Hands the log name.log of folder over to syncer with an end that does nothing; its
// descriptor goes to fds, for the test to close.
void HandOver(LogSyncer& syncer, const std::string& folder, const std::string& name, std::vector<int>& fds) {
  const std::string path = folder + "/" + name + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  fds.push_back(fd);
  syncer.EndThen(fd, path, folder, [](base::Status) { return JobEnd{}; });
}

// Runs hand on a thread of its own and waits up to limit for it to return; release then runs
// under mu whatever came of the wait, the waiters on cv are woken and the thread is joined.
// True when hand returned in time.
bool ReturnsInTime(std::mutex& mu, std::condition_variable& cv, std::chrono::seconds limit,
                   const std::function<void()>& hand, const std::function<void()>& release) {
  bool returned = false;
  std::thread t([&] {
    hand();
    std::lock_guard lock(mu);
    returned = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, limit, [&] { return returned; });
    release();
  }
  cv.notify_all();
  t.join();
  return in_time;
}

// A job of a synced round gives its room among the ends handed over back once it has ended,
// not when its whole round has: a job whose end is slow holds only its own room.
TEST(LogSyncerTest, AnEndedJobFreesItsRoomBeforeItsRoundEnds) {
  TempFolder dir;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_sync = true, hold_end = true, first_in = false, slow_in = false;
  auto sync = [&](SyncWhat what, int, const std::string& path) {
    std::unique_lock lock(mu);
    if (what == SyncWhat::kFile && path.ends_with("first.log")) {
      first_in = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_sync; });
    }
    // third's round holds fourth behind it: neither ends before slow.
    if (what == SyncWhat::kFile && path.ends_with("third.log")) cv.wait(lock, [&] { return !hold_end; });
    return base::Ok();
  };
  LogSyncer syncer(sync, 3, CommitEvery);
  std::vector<int> fds;
  auto hand_over = [&](const std::string& name, std::function<void()> then) {
    const std::string path = dir.path() + "/" + name + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    syncer.EndThen(fd, path, dir.path(), [then = std::move(then)](base::Status) {
      return JobEnd{nullptr, std::nullopt, [then](base::Status) { then(); }};
    });
  };
  hand_over("first", [] {});  // its round holds the next two behind it
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in; });
  }
  hand_over("quick", [] {});
  hand_over("slow", [&] {  // ends after quick, in the same round
    std::unique_lock lock(mu);
    slow_in = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold_end; });
  });
  {
    std::lock_guard lock(mu);
    hold_sync = false;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slow_in; });
  }
  // first and quick have ended, slow has not: two of the three rooms are free, for third
  // and fourth (which end only after slow).
  // A guard against a hang: with the room held by the round, they would wait for slow.
  const bool in_time = ReturnsInTime(
      mu, cv, 30s,
      [&] {
        hand_over("third", [] {});
        hand_over("fourth", [] {});
      },
      [&] { hold_end = false; });
  EXPECT_TRUE(in_time);
  syncer.Drain();
  for (int fd : fds) ::close(fd);
}

// Each log handed over holds its file open until its job has finished, so the logs handed over
// at once follow the process's descriptor limit, and a lower bound set while jobs wait holds
// the next job until one before it has finished.
TEST(LogSyncerTest, TheLogsHeldOpenFollowTheDescriptorLimit) {
  const std::pair<uint64_t, size_t> bounds[] = {{0, 64}, {100, 64}, {1024, 256}, {4096, 1024}, {1 << 20, 1024}};
  for (auto [descriptors, most] : bounds) EXPECT_EQ(LogSyncer::MaxOutstandingFor(descriptors), most) << descriptors;

  TempFolder dir;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true, first_in = false, second_handed = false;
  auto sync = [&](SyncWhat what, int, const std::string& path) {
    std::unique_lock lock(mu);
    if (what == SyncWhat::kFile && path.ends_with("first.log")) {
      first_in = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    return base::Ok();
  };
  LogSyncer syncer(sync, LogSyncer::kDefaultMaxOutstanding, CommitEvery);
  syncer.SetMaxOutstanding(1);
  std::vector<int> fds;
  auto hand_over = [&](const std::string& name) { HandOver(syncer, dir.path(), name, fds); };
  hand_over("first");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in; });
  }
  std::thread second([&] {
    hand_over("second");
    std::lock_guard lock(mu);
    second_handed = true;
    cv.notify_all();
  });
  std::this_thread::sleep_for(200ms);  // room for a wrong hand-over to show
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(second_handed) << "a second log was handed over past the bound of 1";
    hold = false;
  }
  cv.notify_all();
  second.join();
  syncer.Drain();
  for (int fd : fds) ::close(fd);
}

// A large round keeps as many syncs in flight as it may, and no more: a device takes syncs
// that come together about as fast as one, but past the bound each more sync of a new file in
// the same folder only waits its turn for that folder.
TEST(LogSyncerTest, ALargeRoundKeepsItsBoundOfSyncsInFlight) {
  TempFolder dir;
  constexpr size_t kFiles = 100, kBound = LogSyncer::kMostSyncsInFlight;
  std::mutex mu;
  std::condition_variable cv;
  bool first_in = false, hold_first = true, full = false, gave_up = false;
  size_t inside = 0, most_inside = 0, synced = 0;
  auto sync = [&](SyncWhat what, int, const std::string& path) {
    if (what != SyncWhat::kFile) return base::Ok();
    std::unique_lock lock(mu);
    if (path.ends_with("first.log")) {
      first_in = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_first; });
      return base::Ok();
    }
    most_inside = std::max(most_inside, ++inside);
    if (inside == kBound) full = true;
    cv.notify_all();
    // Each sync waits until the bound has been in flight once; a guard against a hang, not a
    // measure: with fewer in flight the round would wait here.
    if (!cv.wait_for(lock, 20s, [&] { return full || gave_up; })) gave_up = true;
    --inside;
    ++synced;
    cv.notify_all();
    return base::Ok();
  };
  LogSyncer syncer(sync, 1024, CommitEvery);
  std::vector<int> fds;
  auto hand_over = [&](const std::string& name) { HandOver(syncer, dir.path(), name, fds); };
  hand_over("first");  // its round holds the others back, so that they make one round
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in; });
  }
  for (size_t i = 0; i < kFiles; ++i) hand_over("job-" + std::to_string(i));
  while (syncer.Waiting() < kFiles + 1) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    hold_first = false;
  }
  cv.notify_all();
  syncer.Drain();
  for (int fd : fds) ::close(fd);
  std::lock_guard lock(mu);
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(most_inside, kBound);
  EXPECT_EQ(synced, kFiles);
}

// A round takes at most as many logs as it syncs at once, the oldest first: an end waiting for
// room among the ends handed over waits for the oldest round, not for every log handed over
// before it to be synced (a round of the whole backlog frees no room until its last sync).
TEST(LogSyncerTest, AnEndWaitingForRoomWaitsOnlyForTheOldestRound) {
  TempFolder dir;
  constexpr size_t kQuick = LogSyncer::kMostInRound, kHeld = 40;
  std::mutex mu;
  std::condition_variable cv;
  bool first_in = false, hold_first = true, hold_rest = true, first_done = false;
  auto sync = [&](SyncWhat what, int, const std::string& path) {
    if (what != SyncWhat::kFile) return base::Ok();
    std::unique_lock lock(mu);
    if (path.ends_with("first.log")) {
      first_in = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_first; });
    }
    if (path.find("/held-") != std::string::npos) cv.wait(lock, [&] { return !hold_rest; });
    return base::Ok();
  };
  LogSyncer syncer(sync, 1 + kQuick + kHeld, CommitEvery);
  std::vector<int> fds;
  std::mutex fds_mu;
  auto hand_over = [&](const std::string& name, std::function<void()> then = {}) {
    const std::string path = dir.path() + "/" + name + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      std::lock_guard lock(fds_mu);
      fds.push_back(fd);
    }
    syncer.EndThen(fd, path, dir.path(), [then = std::move(then)](base::Status) {
      return JobEnd{nullptr, std::nullopt, [then](base::Status) {
                      if (then) then();
                    }};
    });
  };
  hand_over("first", [&] {
    std::lock_guard lock(mu);
    first_done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in; });
  }
  for (size_t i = 0; i < kQuick; ++i) hand_over("quick-" + std::to_string(i));
  for (size_t i = 0; i < kHeld; ++i) hand_over("held-" + std::to_string(i));
  {
    std::unique_lock lock(mu);
    hold_first = false;
    cv.notify_all();
    cv.wait(lock, [&] { return first_done; });
  }
  hand_over("extra");  // takes the room first left: the room is full again
  // The next end waits for room.
  // A guard against a hang: in a round with the held logs, late would wait for them.
  const bool in_time = ReturnsInTime(
      mu, cv, 20s, [&] { hand_over("late"); }, [&] { hold_rest = false; });
  syncer.Drain();
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(in_time);
}

// What a syncer asked of the device, each ask then done by the device unless answer refuses it.
// The first ask after HoldTheNext is held until Release, so that the logs handed over
// meanwhile make the next round together.
class DeviceRecorder {
 public:
  std::function<base::Status(SyncWhat what, const std::string& path)> answer = [](SyncWhat, const std::string&) {
    return base::Ok();
  };
  SyncFn Fn() {
    return [this](SyncWhat what, int fd, const std::string& path) {
      std::unique_lock lock(mu_);
      asks_.emplace_back(what, path);
      if (holding_ && !first_in_) {
        first_in_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      lock.unlock();
      base::Status st = answer(what, path);
      return st ? SyncToDevice(what, fd, path) : st;
    };
  }
  void HoldTheNext() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void WaitForTheHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_in_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The asks of a kind from the start, or from the from'th ask on.
  size_t Count(SyncWhat what, size_t from = 0) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(asks_.begin() + static_cast<std::ptrdiff_t>(std::min(from, asks_.size())), asks_.end(),
                      [&](const auto& a) { return a.first == what; }));
  }
  size_t Asks() {
    std::lock_guard lock(mu_);
    return asks_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<SyncWhat, std::string>> asks_;
  bool holding_ = false, first_in_ = false, released_ = false;
};

// A statfs that says the file system is of that type (or fails, for type 0).
StatfsFn FileSystemOfType(int64_t type) {
  return [type](int, struct statfs* out) {
    if (type == 0) {
      errno = ENOSYS;
      return -1;
    }
    *out = {};
    out->f_type = static_cast<decltype(out->f_type)>(type);
    return 0;
  };
}
constexpr int64_t kExt4 = 0xEF53;
// A clock that stands still: a round held by a test is not a slow one.
SyncClock StillClock() {
  return [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(1)); };
}

// Hands logs over to a syncer and keeps what each job was told of its log.
class Outcomes {
 public:
  void HandOver(LogSyncer& syncer, const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a line\n", 7), 7);
    {
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
    }
    syncer.EndThen(fd, path, folder, [this, name](base::Status durable) {
      std::lock_guard lock(mu_);
      told_[name] = durable ? "durable" : durable.error().message();
      return JobEnd{};
    });
  }
  std::map<std::string, std::string> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  ~Outcomes() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
  std::map<std::string, std::string> told_;
};

// A round of logs that all lie in one folder made through the syncer before them is made
// durable by one sync of the file system when that is cheap; any other round file by file
// (each file and its folder).
TEST(LogSyncerTest, ARoundInAFolderMadeBeforeItsLogsIsOneSyncOfTheFileSystemWhenThatIsCheap) {
  struct Case {
    const char* name;
    bool made_before, cheap, two_folders;
    size_t whole_rounds, file_syncs;  // of the two rounds: the first holds "first", the second x, y and z
  };
  for (const Case& c : {Case{"one folder made before its logs", true, true, false, 2, 0},
                        Case{"not cheap now", true, false, false, 0, 4},
                        Case{"a folder made elsewhere", false, true, false, 0, 4},
                        Case{"logs in two folders", true, true, true, 1, 3}}) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string a = dir.path() + "/a/jobs", b = dir.path() + "/b/jobs";
    DeviceRecorder device;
    LogSyncer syncer(device.Fn(), 1024, CommitEvery);
    syncer.SetWholeSyncs([&] { return c.cheap; });
    syncer.SetStatfs(FileSystemOfType(kExt4));  // wherever the test's folder lies
  syncer.SetClock(StillClock());
    syncer.SetClock(StillClock());
    for (const std::string& f : {a, b}) {
      if (c.made_before) {
        ASSERT_TRUE(syncer.MakeFolder(f));
      } else {
        std::filesystem::create_directories(f);
      }
    }
    const size_t made = device.Asks();
    Outcomes outcomes;
    device.HoldTheNext();
    outcomes.HandOver(syncer, a, "first");
    device.WaitForTheHeld();
    for (const std::string name : {"x", "y", "z"}) outcomes.HandOver(syncer, c.two_folders && name == "z" ? b : a, name);
    while (syncer.Waiting() < 4) std::this_thread::sleep_for(1ms);
    device.Release();
    syncer.Drain();

    const auto told = outcomes.Told();
    ASSERT_EQ(told.size(), 4u);
    for (const auto& [name, what] : told) EXPECT_EQ(what, "durable") << name;
    const LogSyncer::RoundCounts counts = syncer.Rounds();
    EXPECT_EQ(counts.rounds, 2u);
    EXPECT_EQ(counts.whole, c.whole_rounds);
    EXPECT_EQ(device.Count(SyncWhat::kFileSystem), c.whole_rounds);
    EXPECT_EQ(device.Count(SyncWhat::kFile, made), c.file_syncs);
    if (c.whole_rounds == 2) {
      EXPECT_EQ(device.Count(SyncWhat::kFolder, made), 0u);
    }
  }
}

// A sync of the file system that fails does not tell which file it failed to write: its round
// is synced file by file, so each job learns whether its own log is durable, and so are the
// folder's later rounds (the failure may have been a log of theirs).
TEST(LogSyncerTest, ARoundWhoseSyncOfTheFileSystemFailsIsSyncedFileByFileAndSoAreLaterOnes) {
  TempFolder dir;
  const std::string folder = dir.path() + "/jobs";
  DeviceRecorder device;
  std::atomic<int> whole_asks{0};
  device.answer = [&](SyncWhat what, const std::string& path) -> base::Status {
    if (what == SyncWhat::kFileSystem && ++whole_asks > 1)  // the held first round's passes
      return base::Fail(base::Error::FromErrno(EIO, "syncfs", path));
    if (what == SyncWhat::kFile && path.ends_with("/y.log")) return base::Fail(base::Error::FromErrno(EIO, "fdatasync", path));
    return base::Ok();
  };
  LogSyncer syncer(device.Fn(), 1024, CommitEvery);
  syncer.SetWholeSyncs([] { return true; });
  syncer.SetStatfs(FileSystemOfType(kExt4));  // wherever the test's folder lies
  syncer.SetClock(StillClock());
  ASSERT_TRUE(syncer.MakeFolder(folder));
  Outcomes outcomes;
  device.HoldTheNext();
  outcomes.HandOver(syncer, folder, "first");
  device.WaitForTheHeld();
  for (const char* name : {"x", "y", "z"}) outcomes.HandOver(syncer, folder, name);
  while (syncer.Waiting() < 4) std::this_thread::sleep_for(1ms);
  device.Release();
  syncer.Drain();
  outcomes.HandOver(syncer, folder, "later");
  syncer.Drain();

  const auto told = outcomes.Told();
  EXPECT_EQ(told.at("first"), "durable");
  EXPECT_EQ(told.at("x"), "durable");
  EXPECT_NE(told.at("y").find("Input/output error"), std::string::npos) << told.at("y");
  EXPECT_EQ(told.at("z"), "durable");
  EXPECT_EQ(told.at("later"), "durable");
  EXPECT_EQ(device.Count(SyncWhat::kFileSystem), 2u);  // the first round's and the failed one
  EXPECT_EQ(device.Count(SyncWhat::kFile), 4u);        // x, y, z, later
  const LogSyncer::RoundCounts counts = syncer.Rounds();
  EXPECT_EQ(counts.rounds, 3u);
  EXPECT_EQ(counts.whole, 2u);
  EXPECT_EQ(counts.whole_failed, 1u);
}

// One sync of the file system is taken only where it writes and flushes every file and reports
// their failures; on any other file system (or when its type cannot be read) the rounds sync
// each file and folder.
TEST(LogSyncerTest, ARoundIsOneSyncOfTheFileSystemOnlyWhereThatSyncsEveryFile) {
  struct Case {
    const char* name;
    int64_t type;
    bool whole;
  };
  for (const Case& c : {Case{"ext4", 0xEF53, true}, Case{"xfs", 0x58465342, true}, Case{"btrfs", 0x9123683E, true},
                        Case{"f2fs", 0xF2F52010, true}, Case{"tmpfs (nothing to write)", 0x01021994, true},
                        Case{"FUSE", 0x65735546, false}, Case{"overlayfs", 0x794c7630, false},
                        Case{"NFS", 0x6969, false}, Case{"CIFS", 0xFF534D42, false},
                        Case{"a statfs that fails", 0, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string folder = dir.path() + "/jobs";
    DeviceRecorder device;
    LogSyncer syncer(device.Fn(), 1024, CommitEvery);
    syncer.SetWholeSyncs([] { return true; });
    syncer.SetStatfs(FileSystemOfType(c.type));
    ASSERT_TRUE(syncer.MakeFolder(folder));
    const size_t made = device.Asks();
    Outcomes outcomes;
    outcomes.HandOver(syncer, folder, "one");
    syncer.Drain();
    EXPECT_EQ(outcomes.Told().at("one"), "durable");
    EXPECT_EQ(syncer.Rounds().whole, c.whole ? 1u : 0u);
    EXPECT_EQ(device.Count(SyncWhat::kFileSystem), c.whole ? 1u : 0u);
    EXPECT_EQ(device.Count(SyncWhat::kFile, made), c.whole ? 0u : 1u);
    EXPECT_EQ(device.Count(SyncWhat::kFolder, made), c.whole ? 0u : 1u);
  }
}

// A sync of the file system that takes much longer than the round's files would have (another
// program's data waited to be written there) sends the folder's rounds file by file for a
// while; then they take the one sync again. A quick one changes nothing. The device here is
// slow on a clock of the test's own: each file's sync takes 1 ms, the file system's as the
// case says.
TEST(LogSyncerTest, ASlowSyncOfTheFileSystemSendsTheNextRoundsFileByFileForAWhile) {
  struct Case {
    const char* name;
    std::chrono::milliseconds whole_takes;
    std::vector<bool> whole;  // by round: the first, two more at once, then one after the while
  };
  const auto spell = LogSyncer::kFileByFileAfterSlow;
  for (const Case& c : {Case{"quick", 2ms, {true, true, true}},
                        Case{"slow", 500ms, {true, false, true}}}) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string folder = dir.path() + "/jobs";
    std::atomic<int64_t> now_ns{1'000'000'000};
    DeviceRecorder device;
    device.answer = [&](SyncWhat what, const std::string&) {
      const std::chrono::nanoseconds takes = what == SyncWhat::kFileSystem ? std::chrono::nanoseconds(c.whole_takes) : 1ms;
      now_ns += takes.count();
      return base::Ok();
    };
    LogSyncer syncer(device.Fn(), 1024, CommitEvery);
    syncer.SetWholeSyncs([] { return true; });
    syncer.SetStatfs(FileSystemOfType(kExt4));
    syncer.SetClock([&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns.load())); });
    ASSERT_TRUE(syncer.MakeFolder(folder));
    Outcomes outcomes;
    std::vector<bool> whole;
    auto round = [&](std::vector<std::string> names) {
      const uint64_t before = syncer.Rounds().whole;
      for (const std::string& name : names) outcomes.HandOver(syncer, folder, name);
      syncer.Drain();
      whole.push_back(syncer.Rounds().whole > before);
    };
    round({"first"});
    round({"x", "y"});  // within the while, if the first was slow
    now_ns += std::chrono::nanoseconds(spell).count();
    round({"after"});
    EXPECT_EQ(whole, c.whole);
    for (const auto& [name, what] : outcomes.Told()) EXPECT_EQ(what, "durable") << name;
    EXPECT_EQ(syncer.Rounds().whole_slow, c.whole[1] ? 0u : 2u);  // the first and the one after the while
  }
}

}  // namespace
}  // namespace movrit::jobs
