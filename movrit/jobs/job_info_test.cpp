/*
 * Tests job entries, their JSON form, the table JobService keeps of them and the cleanup that
 * removes old ones. gtest builds a new fixture for each test, so entries and halt marks in jobs_
 * do not carry over. The sweeps get their time from the test, so the retention limit can be
 * checked to the second without waiting.
 */
#include "movrit/jobs/job_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "movrit/jobs/cleanup.h"
#include "movrit/jobs/job_service.h"
#include "movrit/scripting/halt.h"

namespace movrit::jobs {
namespace {

class JobInfoTest : public ::testing::Test {
 protected:
  JobService jobs_;
};

TEST_F(JobInfoTest, NewEntryHasFreshIdStatusZeroAndStartTime) {
  // Taken before the calls; with the second NowUnix below it brackets StartedAt, whatever the
  // clock shows.
  const int64_t before = NowUnix();
  JobInfoObj a = NewJobInfo("SCRIPT", "cron:nightly");
  JobInfoObj b = NewJobInfo("FILE", "cli");
  EXPECT_EQ(a.ID.size(), 27u);
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.Status, JobNew);
  EXPECT_EQ(a.Type, "SCRIPT");
  EXPECT_EQ(a.TriggeredBy, "cron:nightly");
  EXPECT_GE(a.StartedAt, before);
  EXPECT_LE(a.StartedAt, NowUnix());
  EXPECT_FALSE(jobs_.GetJobInfo(a.ID).has_value());  // not stored by NewJobInfo
}

TEST_F(JobInfoTest, JSONKeysInOrderWithEmptyFieldsLeftOut) {
  JobInfoObj info{.ID = "id1", .Type = "SCRIPT", .ScriptID = "s1", .Status = JobNew, .StartedAt = 1700000000};
  // triggeredBy is expected although it is empty, and status although it is zero; the other unset
  // fields must be absent.
  EXPECT_EQ(
      nlohmann::ordered_json(info).dump(),
      R"({"id":"id1","type":"SCRIPT","scriptId":"s1","status":0,"triggeredBy":"","startedAt":1700000000})");
  info.ScriptName = "n";
  info.FilePath = "/x.js";
  info.Status = JobCrashed;
  info.TriggeredBy = "apikey:ci";
  info.FinishedAt = 1700000100;
  info.ErrorMsg = "boom";
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"id":"id1","type":"SCRIPT","scriptId":"s1","scriptName":"n","filePath":"/x.js","status":201,)"
            R"("triggeredBy":"apikey:ci","startedAt":1700000000,"finishedAt":1700000100,"errorMsg":"boom"})");
}

TEST_F(JobInfoTest, OutcomeWords) {
  const std::pair<int, std::string_view> cases[] = {{JobDone, "done"},
                                                    {JobHalted, "halted"},
                                                    {JobCrashed, "crashed"},
                                                    {JobFailed, "failed"},
                                                    {JobRunning, "failed"}};
  for (auto [status, word] : cases) EXPECT_EQ(OutcomeWord(status), word) << status;
}

TEST_F(JobInfoTest, TableStoresCopiesAndReplacesById) {
  JobInfoObj info = NewJobInfo("SCRIPT", "");
  jobs_.SetJobInfo(info);
  info.Status = JobRunning;  // not seen until stored again
  EXPECT_EQ(jobs_.GetJobInfo(info.ID)->Status, JobNew);
  jobs_.SetJobInfo(info);
  EXPECT_EQ(jobs_.GetJobInfo(info.ID)->Status, JobRunning);
  size_t seen = 0;
  // Counts over the whole table: storing the same id again must replace the entry, not add one.
  for (const JobInfoObj& j : jobs_.AllJobInfos()) seen += j.ID == info.ID;
  EXPECT_EQ(seen, 1u);
  EXPECT_FALSE(jobs_.GetJobInfo("no-such-job").has_value());
}

TEST_F(JobInfoTest, ReadersNeverSeeHalfAChange) {
  JobInfoObj info = NewJobInfo("SCRIPT", "");
  jobs_.SetJobInfo(info);
  std::atomic<bool> stop{false};
  // The writer keeps Status equal to the length of ErrorMsg in each copy it stores, such as 7 with
  // seven letters. A reader that got one field from an older copy and the other from a newer one
  // would see them differ. The entry stored first fits too, with status 0 and an empty text.
  std::thread writer([&] {
    JobInfoObj w = info;
    for (int i = 0; i < 20000; ++i) {
      w.ErrorMsg = std::string(static_cast<size_t>(i % 50), 'x');
      w.Status = static_cast<int>(w.ErrorMsg.size());
      jobs_.SetJobInfo(w);
    }
    stop = true;
  });
  while (!stop) {
    auto r = jobs_.GetJobInfo(info.ID);
    // Checked first because the next line reads through the optional; the entry must stay present
    // while it is being replaced.
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(static_cast<size_t>(r->Status), r->ErrorMsg.size());
  }
  writer.join();
}

// The sweep removes what finished strictly more than 24 hours ago, nothing live and nothing
// without a finish time.
TEST_F(JobInfoTest, SweepRemovesOnlyEntriesFinishedMoreThanADayAgo) {
  const int64_t now = 1800000000;
  // The rows part the two conditions: a live status with a finish time of 1 stays, and so does a
  // final status with 0. The halt checks below pick rows 1 and 5 by index, so a row inserted
  // before them would change what they test.
  struct Case {
    int status;
    int64_t finished_at;
    bool kept;
  } cases[] = {
      {JobDone, now - kJobRetentionSeconds, true},       // exactly 24 hours: stays
      {JobDone, now - kJobRetentionSeconds - 1, false},  // a second more: goes
      {JobCrashed, now - 3 * kJobRetentionSeconds, false},
      {JobFailed, 0, true},   // refused by the pool
      {JobRunning, 1, true},  // live entries are never swept
      {JobNew, 1, true},
      {JobAdmitted, 1, true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    JobInfoObj info = NewJobInfo("SCRIPT", "");
    info.Status = c.status;
    info.FinishedAt = c.finished_at;
    jobs_.SetJobInfo(info);
    ids.push_back(info.ID);
  }
  jobs_.RequestHalt(ids[1]);         // ended: its mark goes with it
  jobs_.RequestHalt(ids[5]);         // waiting for a slot: its mark stays
  jobs_.RequestHalt("never-a-job");  // unknown: dropped
  jobs_.SweepJobTable(now);
  // ids was filled in the order of cases, so the same index names a row and its entry.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(jobs_.GetJobInfo(ids[i]).has_value(), cases[i].kept) << i;
  EXPECT_FALSE(jobs_.Halts().IsHaltRequested(ids[1]));
  EXPECT_TRUE(jobs_.Halts().IsHaltRequested(ids[5]));
  EXPECT_FALSE(jobs_.Halts().IsHaltRequested("never-a-job"));
  jobs_.Halts().ClearHalt(ids[5]);
}

TEST_F(JobInfoTest, CleanupTaskSweepsOnEachTickWithItsClockAndStopsOnDone) {
  // Atomic because the sweep thread reads the clock and counts while the test does the same. Both
  // are declared before task, so they outlive it.
  std::atomic<int64_t> clock{1800000000};
  std::atomic<int> ticks{0};
  auto [done, cancel] = base::Context::WithCancel(base::Background());
  JobInfoObj old = NewJobInfo("SCRIPT", "");
  old.Status = JobDone;
  old.FinishedAt = clock - kJobRetentionSeconds;  // not yet old enough at the first tick
  jobs_.SetJobInfo(old);
  auto task = StartCleanup(jobs_, done, {.interval = std::chrono::milliseconds(30), .now = [&] {
                                    ++ticks;
                                    return clock.load();
                                  }});
  EXPECT_EQ(ticks.load(), 0);  // no sweep at start
  while (ticks.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(jobs_.GetJobInfo(old.ID).has_value());
  // One second more takes the entry past the limit. The loop below has no time limit and ends once
  // a tick has removed the entry.
  clock += 1;
  while (jobs_.GetJobInfo(old.ID).has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  cancel();
  task.reset();  // joins: the sweep thread has ended
  const int after_stop = ticks.load();
  // More than three intervals of 30 ms, enough for a further tick to show if the thread were still
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ticks.load(), after_stop);
}

}  // namespace
}  // namespace movrit::jobs
