/*
 * Runs the cron scheduler on the fixture's store, job service and logger, with a pool made in the
 * test, and judges it by the captured log lines and the job entries left behind. Cron jobs are
 * saved before Load, because Load reads the store once and later saves would go unseen. Where
 * fires are expected, Stop comes before the pool's Wait: after Stop no fire can submit, so Wait
 * covers the last job. The pool is declared before the scheduler and so outlives it.
 */
#include "movrit/jobs/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/jobs/test_util.h"

namespace movrit::jobs {
namespace {

using namespace std::chrono_literals;

using testing::LineCapture;

class SchedulerTest : public testing::StoreFixture {
 protected:
  // The lines with that comment (every line for an empty one).
  std::vector<nlohmann::json> Logged(std::string_view comment) {
    // Flushed first, so that lines the logger may still hold are counted.
    log_->Flush();
    std::vector<nlohmann::json> out;
    for (auto& j : lines_->Lines()) {
      if (comment.empty() || j.value("comment", "") == comment) out.push_back(j);
    }
    return out;
  }

  // Returns the struct after the save, so its ID can be compared with the one a fire logs.
  cfg::CronJob SaveCronJob(const std::string& name, const std::string& schedule, const std::string& script_id,
                           bool enabled = true) {
    cfg::CronJob c{.Name = name,
                   .Schedule = schedule,
                   .ScriptID = script_id,
                   .Params = {{"k", "v"}},
                   .Enabled = enabled};
    auto st = cfg::SaveCronJob(*store_, c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }
};

TEST_F(SchedulerTest, LoadRegistersEnabledValidJobsAndLogsTheCount) {
  const std::string script = SaveScript("s", "1");
  SaveCronJob("good", "TZ=Europe/Berlin 0 6 * * *", script);
  SaveCronJob("off", "@daily", script, false);
  // Minutes run from 0 to 59, so AddFunc refuses 61 and Load goes on to the next job.
  SaveCronJob("bad", "61 * * * *", script);
  Pool pool(jobs_, 2);
  Scheduler s(log_, *store_, jobs_, pool, base::Background());
  s.Load();
  auto registered = Logged("cron job registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["name"], "good");
  EXPECT_EQ(registered[0]["schedule"], "TZ=Europe/Berlin 0 6 * * *");
  auto invalid = Logged("invalid cron expression; skipping job");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["name"], "bad");
  EXPECT_EQ(invalid[0]["level"], "error");
  auto started = Logged("cron scheduler started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["active"], 1);
  // The total counts all three stored jobs, the disabled one too, though Load skips that one
  // without a log line.
  EXPECT_EQ(started[0]["total"], 3);
  EXPECT_EQ(started[0]["subsystem"], "cron-scheduler");
  s.Stop();
  EXPECT_EQ(Logged("cron scheduler stopped").size(), 1u);
}

TEST_F(SchedulerTest, StopBeforeLoadDoesNothing) {
  Pool pool(jobs_, 1);
  Scheduler s(log_, *store_, jobs_, pool, base::Background());
  // With no instance yet, Stop returns before its own log line.
  s.Stop();
  EXPECT_TRUE(Logged("").empty());
}

TEST_F(SchedulerTest, FireCreatesACronJobEntryAndRunsTheScript) {
  // The script throws unless the stored parameter reaches it, so the JobDone check below also
  // covers the passing of Params.
  const std::string script = SaveScript("nightly", "if (Params('k') !== 'v') throw new Error('no param')");
  cfg::CronJob c = SaveCronJob("every-second", "@every 1s", script);
  Pool pool(jobs_, 2);
  Scheduler s(log_, *store_, jobs_, pool, base::Background());
  s.Load();
  while (Logged("cron job fired").empty()) std::this_thread::sleep_for(20ms);
  s.Stop();
  pool.Wait();
  auto fired = Logged("cron job fired");
  EXPECT_EQ(fired[0]["jobID"], c.ID);  // the cron job's id, not the entry's
  EXPECT_EQ(fired[0]["name"], "every-second");
  std::vector<JobInfoObj> mine;
  for (const JobInfoObj& e : jobs_.AllJobInfos()) {
    if (e.TriggeredBy == "cron:every-second") mine.push_back(e);
  }
  // More than one fire may happen before Stop, so entries are matched against logged fires, not
  // against 1.
  ASSERT_EQ(mine.size(), fired.size());
  EXPECT_EQ(mine[0].Type, "SCRIPT");
  EXPECT_EQ(mine[0].ScriptID, script);
  EXPECT_EQ(mine[0].ScriptName, "nightly");
  EXPECT_EQ(mine[0].Status, JobDone) << mine[0].ErrorMsg;
  EXPECT_EQ(cfg::GetJobRecordByJobID(*store_, mine[0].ID)->Outcome, "done");
}

TEST_F(SchedulerTest, AFireWaitingForASlotSkipsTheNextDueTimes) {
  const std::string script = SaveScript("waits", "WaitForHaltSignal()");
  SaveCronJob("blocked", "@every 1s", script);
  Pool pool(jobs_, 1);
  auto busy = std::make_shared<JobInfoObj>(NewJobInfo(JobTypeScript, "test"));
  std::atomic<bool> release{false};
  // Holds the only slot until release is set. The body reads release by reference, so the pool
  // must be waited for before the test returns.
  ASSERT_TRUE(pool.Submit(base::Background(), busy, [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  Scheduler s(log_, *store_, jobs_, pool, ctx);
  s.Load();
  // Once the first fire waits for the slot, two further due times pass and are skipped.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       Logged("cron job fired").empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(2500ms);
  // A fire logs this line before it calls Submit, so a single line means the later due times never
  // entered fire at all.
  EXPECT_EQ(Logged("cron job fired").size(), 1u);
  // At the service's stop the waiting fire gives up: its entry shows 202.
  std::thread stopper([&] { s.Stop(); });
  // Stop waits for the fire blocked in Submit, and the slot is still held, so only this cancel
  // lets it return; hence Stop has its own thread. Setting release before the join could give the
  // fire the slot instead of a refusal.
  cancel();
  stopper.join();
  release = true;
  pool.Wait();
  size_t refused = 0;
  for (const JobInfoObj& e : jobs_.AllJobInfos()) {
    if (e.TriggeredBy == "cron:blocked") refused += e.Status == JobFailed && e.FinishedAt == 0;
  }
  EXPECT_EQ(refused, 1u);
}

TEST_F(SchedulerTest, ACronJobWhoseScriptIsGoneFailsItsJob) {
  // No script has this ID. The fire still submits a job, with ScriptName left empty, and the
  // failed lookup is reported by the job itself.
  SaveCronJob("orphan", "@every 1s", "deleted-script");
  Pool pool(jobs_, 1);
  Scheduler s(log_, *store_, jobs_, pool, base::Background());
  s.Load();
  while (Logged("cron job fired").empty()) std::this_thread::sleep_for(20ms);
  s.Stop();
  pool.Wait();
  for (const JobInfoObj& e : jobs_.AllJobInfos()) {
    if (e.TriggeredBy != "cron:orphan") continue;
    EXPECT_EQ(e.Status, JobFailed);
    EXPECT_TRUE(e.ErrorMsg.starts_with("script not found: ")) << e.ErrorMsg;
    EXPECT_EQ(e.ScriptName, "");
  }
}

// Loads and stops from several threads at once: once the last Stop has returned, nothing fires.
TEST_F(SchedulerTest, NoInstanceRunsAfterTheLastStop) {
  const std::string script = SaveScript("s", "1");
  SaveCronJob("racy", "@every 1s", script);
  Pool pool(jobs_, 4);
  Scheduler s(log_, *store_, jobs_, pool, base::Background());
  std::vector<std::thread> threads;
  // Odd i loads and even i stops, four threads each; i is copied because the loop goes on changing
  // it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { i % 2 ? s.Load() : s.Stop(); });
  for (auto& t : threads) t.join();
  // The last thread to take the lock may have been a Load, which leaves an instance running; this
  // Stop ends it.
  s.Stop();
  pool.Wait();
  const size_t fired = Logged("cron job fired").size();
  // Longer than the one-second schedule, so an instance still running would fire at least once and
  // raise the count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Logged("cron job fired").size(), fired);
}

}  // namespace
}  // namespace movrit::jobs
