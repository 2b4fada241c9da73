#include "movrit/jobs/job_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/temp_dir.h"
#include "movrit/jobs/cleanup.h"
#include "movrit/jobs/job_log.h"

// jemalloc's control interface, where jemalloc is the allocator (not in the sanitizer build).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace movrit::jobs {
namespace {

auto Fields(const JobInfoObj& e) {
  return std::tie(e.ID, e.Type, e.ScriptID, e.ScriptName, e.FilePath, e.Status, e.TriggeredBy, e.StartedAt,
                  e.FinishedAt, e.ErrorMsg);
}

// Bytes this thread holds from the allocator now: every byte it took less every byte it gave
// back, counted by the allocator itself.
int64_t ThreadHeldBytes() {
  uint64_t* allocated = nullptr;
  uint64_t* deallocated = nullptr;
  size_t sz = sizeof allocated;
  if (mallctl("thread.allocatedp", &allocated, &sz, nullptr, 0) != 0) return -1;
  sz = sizeof deallocated;
  if (mallctl("thread.deallocatedp", &deallocated, &sz, nullptr, 0) != 0) return -1;
  return static_cast<int64_t>(*allocated) - static_cast<int64_t>(*deallocated);
}

class JobServiceTest : public ::testing::Test {
 protected:
  // A job that started by API key, wrote a line to its log and ended, as the runner drives it.
  JobInfoObj RunToEnd(JobService& jobs) {
    JobInfoObj e = NewJobInfo(JobTypeScript, "apikey:the nightly export of the ledger");
    e.ScriptID = "2kR9vTqXb7LmZp3WcY8sJd4NfHa";
    e.ScriptName = "ledger export";
    jobs.SetJobInfo(e);
    e.Status = JobAdmitted;
    jobs.SetJobInfo(e);
    JobLogPtr log = jobs.createJobLog(e.ID);
    e.Status = JobRunning;
    jobs.SetJobInfo(e);
    log->Logger->Inf().Svc("jobs").Fn("runScript").Str("jobID", e.ID).Comment("job started").Write();
    e.FinishedAt = NowUnix();
    e.Status = JobDone;
    jobs.SetJobInfo(e);
    log->Close();
    return e;
  }

  base::testing::TempDir dir_;
  JobService jobs_{[this] { return dir_.path(); }};
};

// A finished job stays in the table for a day: what it keeps there (its entry and its closed
// log handle) is what a busy service holds millions of.
TEST_F(JobServiceTest, AFinishedJobKeepsAFewHundredBytes) {
  if (mallctl == nullptr || ThreadHeldBytes() < 0) GTEST_SKIP() << "needs jemalloc's counters";
  for (int i = 0; i < 50; ++i) RunToEnd(jobs_);  // the folder, the tables' first buckets
  constexpr int kJobs = 4000;
  const int64_t before = ThreadHeldBytes();
  for (int i = 0; i < kJobs; ++i) RunToEnd(jobs_);
  const int64_t per_job = (ThreadHeldBytes() - before) / kJobs;
  EXPECT_LE(per_job, 448) << "bytes held per finished job";
  EXPECT_EQ(jobs_.AllJobInfos().size(), static_cast<size_t>(kJobs + 50));
}

// Once a job has ended nobody needs its logger, file or followers' fan-out: the service lets go
// of the handle the job had, and a lookup still finds the ended log where it was.
TEST_F(JobServiceTest, AnEndedJobLetsGoOfItsLogHandle) {
  JobInfoObj e = NewJobInfo(JobTypeScript, "tests");
  jobs_.SetJobInfo(e);
  std::weak_ptr<JobLog> running;
  std::string path;
  {
    JobLogPtr log = jobs_.createJobLog(e.ID);
    running = log;
    path = log->LogPath;
    log->Logger->Inf().Comment("a line").Write();
    log->Close();
  }
  EXPECT_TRUE(running.expired()) << "the service still holds the ended job's log handle";

  auto found = jobs_.GetJobLog(e.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->LogPath, path);
  auto [queue, unsubscribe] = (*found)->Subscribe();
  EXPECT_TRUE(queue->Closed()) << "a follower of an ended log is told at once that it is complete";
  unsubscribe();
  EXPECT_TRUE((*found)->Written());

  // A handle that someone still follows is the one that ends: its followers are told.
  JobInfoObj f = NewJobInfo(JobTypeScript, "tests");
  JobLogPtr live = jobs_.createJobLog(f.ID);
  auto [live_queue, live_unsubscribe] = live->Subscribe();
  EXPECT_FALSE(live_queue->Closed());
  live->Close();
  EXPECT_TRUE(live_queue->Closed());

  // The sweep forgets an ended handle for good.
  jobs_.closeAndRemoveJobLog(e.ID);
  EXPECT_FALSE(jobs_.GetJobLog(e.ID));
}

// An ended entry comes back field for field, whatever it holds; a later store of the same id
// replaces it (a live one included) and the table never shows one id twice.
TEST_F(JobServiceTest, EndedEntriesComeBackWhole) {
  struct Case {
    const char* what;
    JobInfoObj entry;
  };
  const Case cases[] = {
      {"done script job",
       {"2kR9vTqXb7LmZp3WcY8sJd4NfHa", "SCRIPT", "2kR9vTqXb7LmZp3WcY8sJd4NfHb", "copy", "", JobDone,
        "apikey:ci", 1700000000, 1700000042, ""}},
      {"crashed file job with a long error",
       {"2kR9vTqXb7LmZp3WcY8sJd4NfHc", "FILE", "", "", "/srv/scripts/ü nightly.js", JobCrashed, "cron:nightly",
        1700000000, 1700000001, std::string(5000, 'e') + "\n\"end\""}},
      {"refused, no finish time", {"x", "SCRIPT", "s", "", "", JobFailed, "", 5, 0, ""}},
      {"halted with every text empty", {"y", "", "", "", "", JobHalted, "", 0, 1, ""}},
      {"texts with zero bytes", {"z", "SCRIPT", std::string("a\0b", 3), "", "", JobDone, "", -1, 9,
                                 std::string("\0", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jobs_.SetJobInfo(c.entry);
    auto got = jobs_.GetJobInfo(c.entry.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(Fields(*got), Fields(c.entry));
  }
  std::vector<JobInfoObj> all = jobs_.AllJobInfos();
  ASSERT_EQ(all.size(), std::size(cases));
  for (const Case& c : cases) {
    auto it = std::find_if(all.begin(), all.end(), [&](const JobInfoObj& e) { return e.ID == c.entry.ID; });
    ASSERT_NE(it, all.end()) << c.what;
    EXPECT_EQ(Fields(*it), Fields(c.entry)) << c.what;
  }

  // The same id stored again, live: the live entry is the one there is.
  JobInfoObj again = cases[0].entry;
  again.Status = JobRunning;
  again.FinishedAt = 0;
  jobs_.SetJobInfo(again);
  EXPECT_EQ(jobs_.GetJobInfo(again.ID)->Status, JobRunning);
  EXPECT_EQ(jobs_.AllJobInfos().size(), std::size(cases));
  // And ended again.
  again.Status = JobDone;
  again.FinishedAt = 1700000100;
  jobs_.SetJobInfo(again);
  EXPECT_EQ(Fields(*jobs_.GetJobInfo(again.ID)), Fields(again));
  EXPECT_EQ(jobs_.AllJobInfos().size(), std::size(cases));

  // The sweep: ended a day and more before goes; the refused one without a finish time stays.
  EXPECT_EQ(jobs_.SweepJobTable(1700000100 + kJobRetentionSeconds + 1), 4u);
  all = jobs_.AllJobInfos();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, "x");
}

}  // namespace
}  // namespace movrit::jobs
