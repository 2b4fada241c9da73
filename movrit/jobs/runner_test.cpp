#include "movrit/jobs/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/jobs/job_log.h"
#include "movrit/jobs/pool.h"
#include "movrit/jobs/test_util.h"
#include "movrit/metrics/metrics.h"
#include "movrit/scripting/halt.h"
#include "scribbet/test_util.h"

namespace movrit::jobs {
namespace {

using namespace std::chrono_literals;

using testing::LineCapture;
using testing::ReadAll;

double Metric(std::string_view name) {
  const std::string text = metrics::DefaultRegistry().Exposition();
  const std::string key = "\n" + std::string(name) + " ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

class RunnerTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    metrics::Init();
    StoreFixture::SetUp();
  }

  JobInfoObj NewScriptJob(const std::string& script_id) {
    JobInfoObj e = NewJobInfo(JobTypeScript, "apikey:ci");
    e.ScriptID = script_id;
    jobs_.SetJobInfo(e);
    return e;
  }

  cfg::JobRecord Record(const std::string& job_id) {
    auto r = cfg::GetJobRecordByJobID(*store_, job_id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : cfg::JobRecord{};
  }

  std::vector<nlohmann::json> ServiceLines(std::string_view job_id) {
    log_->Flush();
    std::vector<nlohmann::json> out;
    for (auto& j : lines_->Lines()) {
      if (j.value("jobID", "") == job_id) out.push_back(j);
    }
    return out;
  }
};

// A job whose log cannot be written (the disk is full: /dev/full answers every write with
// ENOSPC) or cannot be made is not reported done: its status, record and reply carry why.
TEST_F(RunnerTest, AJobWhoseLogCannotBeWrittenIsNotDone) {
  struct Case {
    const char* what;
    std::function<void(const std::string& log_path)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"every write fails", [](const std::string& p) { std::filesystem::create_symlink("/dev/full", p); },
       "No space left on device"},
      {"the file cannot be made", [](const std::string& p) { std::filesystem::create_directory(p); },
       "Is a directory"},
  };
  const std::string id = SaveScript("quiet", "Log('a line')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobInfoObj e = NewScriptJob(id);
    std::filesystem::create_directories(JobLogFolder(cfg::GetLogFolder()));
    c.spoil(JobLogFolder(cfg::GetLogFolder()) + "/" + e.ID + ".log");
    RunScriptJob(base::Background(), log_, *store_, jobs_, e, id, {});
    EXPECT_EQ(e.Status, JobCrashed);
    EXPECT_NE(e.ErrorMsg.find("the job log could not be written"), std::string::npos) << e.ErrorMsg;
    EXPECT_NE(e.ErrorMsg.find(c.error), std::string::npos) << e.ErrorMsg;
    cfg::JobRecord r = Record(e.ID);
    EXPECT_EQ(r.Outcome, "crashed");
    EXPECT_EQ(r.ErrorMsg, e.ErrorMsg);
  }
}

TEST_F(RunnerTest, DoneJobHasStatusRecordLogAndCounter) {
  const std::string id = SaveScript("hello", "Log('hi ' + JobID + ' ' + ScriptID() + ' ' + Params('who'))");
  JobInfoObj e = NewScriptJob(id);
  const double done_before = Metric("dorvik_jobs_done_total");
  RunScriptJob(base::Background(), log_, *store_, jobs_, e, id, {{"who", "world"}});

  EXPECT_EQ(e.Status, JobDone);
  EXPECT_EQ(e.ErrorMsg, "");
  EXPECT_GE(e.FinishedAt, e.StartedAt);
  EXPECT_EQ(jobs_.GetJobInfo(e.ID)->Status, JobDone);
  EXPECT_EQ(Metric("dorvik_jobs_done_total"), done_before + 1);

  cfg::JobRecord r = Record(e.ID);
  EXPECT_EQ(r.Outcome, "done");
  EXPECT_EQ(r.Type, "SCRIPT");
  EXPECT_EQ(r.ScriptID, id);
  EXPECT_EQ(r.ScriptName, "hello");
  EXPECT_EQ(r.TriggeredBy, "apikey:ci");
  EXPECT_EQ(r.StartedAt, e.StartedAt);
  EXPECT_EQ(r.FinishedAt, e.FinishedAt);
  EXPECT_EQ(r.LogPath, cfg::GetLogFolder() + "/jobs/" + e.ID + ".log");

  // The job log starts with "job started", carries the script's line (the engine knows the
  // job id as the script's id) and is closed.
  std::istringstream log(ReadAll(r.LogPath));
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  auto started = nlohmann::json::parse(first);
  EXPECT_EQ(started["comment"], "job started");
  EXPECT_EQ(started["script"], "hello");
  EXPECT_EQ(started["jobID"], e.ID);
  EXPECT_NE(ReadAll(r.LogPath).find("hi " + e.ID + " " + e.ID + " world"), std::string::npos);
  auto [q, unsubscribe] = jobs_.GetJobLog(e.ID).value()->Subscribe();
  EXPECT_TRUE(q->Closed());

  auto service = ServiceLines(e.ID);
  ASSERT_EQ(service.size(), 3u);
  EXPECT_EQ(service[0]["tag"], "+entry");
  EXPECT_EQ(service[1]["comment"], "job completed");
  EXPECT_EQ(service[2]["tag"], "-exit");
  EXPECT_FALSE(jobs_.Halts().IsHaltRequested(e.ID));
}

// Each way a run can end, with its status, error text, outcome word and counter.
// A job runs on the thread that runs it, with no thread of its own for its log or for
// watching its end: with a thread made and ended per job, jobs on many threads queue in the
// kernel's address-space lock.
TEST_F(RunnerTest, AJobStartsNoThreadOfItsOwn) {
  const std::string id = SaveScript("lines", "for (let i = 0; i < 5; i++) { Log('line ' + i); Sleep(60); }");
  JobInfoObj warm = NewScriptJob(id);
  RunScriptJob(base::Background(), log_, *store_, jobs_, warm, id, {});  // the engine's own threads
  ASSERT_EQ(warm.Status, JobDone);

  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      most.store(std::max(most.load(), scribbet::testutil::ThreadCount()));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  const size_t before = scribbet::testutil::ThreadCount();
  JobInfoObj e = NewScriptJob(id);
  RunScriptJob(base::Background(), log_, *store_, jobs_, e, id, {});
  done.store(true);
  sampler.join();
  EXPECT_EQ(e.Status, JobDone) << e.ErrorMsg;
  EXPECT_EQ(most.load(), before);
  EXPECT_NE(ReadAll(JobLogFolder(cfg::GetLogFolder()) + "/" + e.ID + ".log").find("line 4"), std::string::npos);
}

TEST_F(RunnerTest, EndStatusesOutcomeWordsAndCounters) {
  struct Case {
    std::string name;
    std::string code;
    bool halt_during_run;
    std::chrono::nanoseconds timeout;
    int status;
    std::string outcome;
    std::string error_prefix;
    std::string counter;    // the counter that moves, if any
    bool halt_all = false;  // the halt is every job's, as the service stops
  } cases[] = {
      {"crash", "throw new Error('boom')", false, 0ns, JobCrashed, "crashed", "Error: boom",
       "dorvik_jobs_crashed_total"},
      {"syntax", "this is not a script", false, 0ns, JobCrashed, "crashed", "SyntaxError",
       "dorvik_jobs_crashed_total"},
      {"timeout", "while (true) {}", false, 300ms, JobCrashed, "crashed",
       "script execution timed out: run loop halted", "dorvik_jobs_crashed_total"},
      {"halted", "WaitForHaltSignal(); Log('bye')", true, 0ns, JobHalted, "halted", "", ""},
      {"halted-throws", "WaitForHaltSignal(); throw new Error('late')", true, 0ns, JobHalted, "halted",
       "Error: late", ""},
      // Never looks at its halt signal: interrupted once the halt's grace time has passed.
      {"halted-busy", "while (true) {}", true, 0ns, JobHalted, "halted",
       "script stopped by an administrator: run loop halted", ""},
      {"halted-busy-at-service-stop", "while (true) {}", true, 0ns, JobHalted, "halted",
       "script stopped as the service stopped: run loop halted", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobInfoObj e = NewScriptJob(SaveScript(c.name, c.code));
    const double done = Metric("dorvik_jobs_done_total");
    const double crashed = Metric("dorvik_jobs_crashed_total");
    std::thread halter;
    if (c.halt_during_run) {
      halter = std::thread([this, id = e.ID, all = c.halt_all] {
        while (!jobs_.GetJobLog(id)) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        if (all) {
          // Every job whose engine is built: asked again until this one's was.
          while (!jobs_.Halts().IsHaltRequested(id)) {
            jobs_.RequestHaltAll();
            std::this_thread::sleep_for(5ms);
          }
        } else {
          jobs_.RequestHalt(id);
        }
      });
    }
    // A time limit is the caller's context deadline.
    base::ContextPtr ctx = base::Background();
    base::CancelFunc cancel = [] {};
    if (c.timeout > 0ns) std::tie(ctx, cancel) = base::Context::WithTimeout(ctx, c.timeout);
    runScript(ctx, log_, *store_, jobs_, e, {}, e.ID, c.name, cfg::GetScript(*store_, e.ScriptID)->Code);
    cancel();
    if (halter.joinable()) halter.join();

    EXPECT_EQ(e.Status, c.status);
    EXPECT_TRUE(e.ErrorMsg.starts_with(c.error_prefix)) << e.ErrorMsg;
    EXPECT_EQ(e.ErrorMsg.empty(), c.error_prefix.empty()) << e.ErrorMsg;
    EXPECT_EQ(Record(e.ID).Outcome, c.outcome);
    EXPECT_EQ(Record(e.ID).ErrorMsg, e.ErrorMsg);
    EXPECT_EQ(Metric("dorvik_jobs_done_total"), done);
    EXPECT_EQ(Metric("dorvik_jobs_crashed_total"), crashed + (c.counter.empty() ? 0 : 1));
    EXPECT_FALSE(jobs_.Halts().IsHaltRequested(e.ID));  // the mark is gone with the run
    auto service = ServiceLines(e.ID);
    ASSERT_EQ(service.size(), 3u);
    EXPECT_EQ(service[1]["comment"], e.ErrorMsg.empty() ? "job completed" : "job ended with error");
    EXPECT_EQ(service[1]["level"], e.ErrorMsg.empty() ? "info" : "error");
  }
}

TEST_F(RunnerTest, MissingScriptOrFileFailsTheJobWithoutLog) {
  JobInfoObj e = NewScriptJob("no-such-script");
  jobs_.RequestHalt(e.ID);  // a halt asked for a job that never starts is forgotten too
  RunScriptJob(base::Background(), log_, *store_, jobs_, e, "no-such-script", {});
  EXPECT_EQ(e.Status, JobFailed);
  EXPECT_TRUE(e.ErrorMsg.starts_with("script not found: ")) << e.ErrorMsg;
  EXPECT_GT(e.FinishedAt, 0);
  EXPECT_FALSE(jobs_.GetJobLog(e.ID).has_value());
  EXPECT_FALSE(jobs_.Halts().IsHaltRequested(e.ID));
  cfg::JobRecord r = Record(e.ID);
  EXPECT_EQ(r.Outcome, "failed");
  EXPECT_EQ(r.ScriptName, "");
  EXPECT_EQ(r.LogPath, "");
  auto service = ServiceLines(e.ID);
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0]["comment"], "script not found in DB");
  EXPECT_EQ(service[0]["fn"], "RunScriptJob");

  JobInfoObj f = NewJobInfo(JobTypeFile, "cli");
  f.FilePath = program_data_.path() + "/missing.js";
  RunFileJob(base::Background(), log_, *store_, jobs_, f, f.FilePath, {});
  EXPECT_EQ(f.Status, JobFailed);
  EXPECT_TRUE(f.ErrorMsg.starts_with("could not read script file: ")) << f.ErrorMsg;
  r = Record(f.ID);
  EXPECT_EQ(r.Outcome, "failed");
  EXPECT_EQ(r.ScriptName, f.FilePath);
  EXPECT_EQ(r.FilePath, f.FilePath);
  EXPECT_EQ(r.LogPath, "");
}

// A record the operation log refuses (one for the same job id is there already) is reported
// in the service log, and for a job that ran in its own log as well; a job that ran then does
// not show done but crashed, with why; one that failed to start keeps its status.
TEST_F(RunnerTest, ARecordThatCannotBeSavedIsReported) {
  const std::string said = "the job's record could not be saved in the operation log";
  auto reported = [&](const std::string& job_id) {
    int n = 0;
    for (const auto& j : ServiceLines(job_id)) n += j.value("comment", "") == said ? 1 : 0;
    return n;
  };
  auto taken = [this](const std::string& job_id) {
    cfg::JobRecord earlier{.JobID = job_id, .Outcome = "done"};
    ASSERT_TRUE(cfg::SaveJobRecord(*store_, earlier));
  };

  const std::string id = SaveScript("ran", "Log('ran')");
  JobInfoObj ran = NewScriptJob(id);
  taken(ran.ID);
  RunScriptJob(base::Background(), log_, *store_, jobs_, ran, id, {});
  EXPECT_EQ(ran.Status, JobCrashed);
  EXPECT_TRUE(ran.ErrorMsg.starts_with("the job's record could not be saved in the operation log: ")) << ran.ErrorMsg;
  EXPECT_EQ(jobs_.GetJobInfo(ran.ID)->Status, JobCrashed);
  EXPECT_EQ(reported(ran.ID), 1);
  auto job_log = jobs_.GetJobLog(ran.ID);
  ASSERT_TRUE(job_log);
  EXPECT_NE(ReadAll((*job_log)->LogPath).find(said), std::string::npos);

  JobInfoObj missing = NewScriptJob("no-such-script");
  taken(missing.ID);
  RunScriptJob(base::Background(), log_, *store_, jobs_, missing, "no-such-script", {});
  EXPECT_EQ(missing.Status, JobFailed);
  EXPECT_EQ(reported(missing.ID), 1);
}

TEST_F(RunnerTest, FileJobRunsTheFileUnderItsPath) {
  const std::string path = program_data_.path() + "/job.js";
  std::ofstream(path) << "Log('from file ' + ScriptName())";
  JobInfoObj f = NewJobInfo(JobTypeFile, "local-cli");
  f.FilePath = path;
  RunFileJob(base::Background(), log_, *store_, jobs_, f, path, {});
  EXPECT_EQ(f.Status, JobDone);
  cfg::JobRecord r = Record(f.ID);
  EXPECT_EQ(r.ScriptName, path);
  EXPECT_NE(ReadAll(r.LogPath).find("from file " + path), std::string::npos);
}

TEST_F(RunnerTest, LiveFollowerIsWokenForEachLineAndClosedAtTheEnd) {
  const std::string id = SaveScript("ticker",
                                    "let i = 0; function tick() { Log('line ' + i); if (++i < 5) "
                                    "setTimeout(tick, 60); } setTimeout(tick, 200);");
  JobInfoObj e = NewScriptJob(id);
  std::thread job([&] { RunScriptJob(base::Background(), log_, *store_, jobs_, e, id, {}); });
  std::optional<JobLogPtr> log;
  while (!(log = jobs_.GetJobLog(e.ID))) std::this_thread::sleep_for(1ms);
  auto [q, unsubscribe] = (*log)->Subscribe();
  int wakeups = 0;
  size_t size = 0;
  while (q->Wait() == WakeQueue::WaitResult::kWoken) {
    ++wakeups;
    const size_t now = ReadAll((*log)->LogPath).size();
    // A wake-up never comes before its line's bytes; on a loaded machine the next line may be
    // in the file already when the earlier wake-up reads it, so its own wake-up finds no more.
    EXPECT_GE(now, size);
    size = now;
  }
  job.join();
  EXPECT_GE(wakeups, 5);
  EXPECT_EQ(e.Status, JobDone);
  EXPECT_TRUE(q->Closed());
}

// 1,000 jobs through a pool of 32: every job reaches its final status once and leaves one
// record; the gauges are back at zero.
TEST_F(RunnerTest, AThousandJobsThroughAPoolOf32) {
  const std::string ok = SaveScript("ok", "let x = 1 + 1");
  const std::string bad = SaveScript("bad", "throw new Error('no')");
  Pool pool(jobs_, 32);
  std::vector<JobInfoPtr> entries;
  const double done_before = Metric("dorvik_jobs_done_total");
  const double crashed_before = Metric("dorvik_jobs_crashed_total");
  for (int i = 0; i < 1000; ++i) {
    const std::string script = i % 4 == 0 ? bad : i % 4 == 1 ? "gone" : ok;
    auto e = std::make_shared<JobInfoObj>(NewScriptJob(script));
    entries.push_back(e);
    ASSERT_TRUE(pool.Submit(base::Background(), e, [this, e] {
      RunScriptJob(base::Background(), log_, *store_, jobs_, *e, e->ScriptID, {});
    }));
  }
  pool.Wait();
  std::map<int, int> statuses;
  for (const auto& e : entries) ++statuses[jobs_.GetJobInfo(e->ID)->Status];
  EXPECT_EQ(statuses, (std::map<int, int>{{JobDone, 500}, {JobCrashed, 250}, {JobFailed, 250}}));
  const std::pair<std::string, size_t> outcomes[] = {
      {"done", 500}, {"crashed", 250}, {"failed", 250}, {"halted", 0}};
  for (const auto& [outcome, n] : outcomes) {
    auto records = cfg::QueryJobRecords(*store_, 0, 0, "", "", outcome, 1000, 0);
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_EQ(records->size(), n) << outcome;
  }
  EXPECT_EQ(Metric("dorvik_jobs_done_total"), done_before + 500);
  EXPECT_EQ(Metric("dorvik_jobs_crashed_total"), crashed_before + 250);
  EXPECT_EQ(Metric("dorvik_jobs_queued"), 0);
  EXPECT_EQ(Metric("dorvik_jobs_running"), 0);
  EXPECT_EQ(jobs_.Halts().HaltMarks(), 0u);
}

TEST_F(RunnerTest, HaltedPoolJobMovesBothGaugesButNoCounter) {
  const std::string id = SaveScript("waits", "WaitForHaltSignal()");
  Pool pool(jobs_, 2);
  auto e = std::make_shared<JobInfoObj>(NewScriptJob(id));
  const double done = Metric("dorvik_jobs_done_total"), crashed = Metric("dorvik_jobs_crashed_total");
  ASSERT_TRUE(pool.Submit(base::Background(), e, [this, e] {
    RunScriptJob(base::Background(), log_, *store_, jobs_, *e, e->ScriptID, {});
  }));
  while (jobs_.GetJobInfo(e->ID)->Status != JobRunning || !jobs_.GetJobLog(e->ID)) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Metric("dorvik_jobs_queued"), 1);
  EXPECT_EQ(Metric("dorvik_jobs_running"), 1);
  jobs_.RequestHalt(e->ID);
  pool.Wait();
  EXPECT_EQ(jobs_.GetJobInfo(e->ID)->Status, JobHalted);
  EXPECT_EQ(Metric("dorvik_jobs_queued"), 0);
  EXPECT_EQ(Metric("dorvik_jobs_running"), 0);
  EXPECT_EQ(Metric("dorvik_jobs_done_total"), done);
  EXPECT_EQ(Metric("dorvik_jobs_crashed_total"), crashed);
}

TEST_F(RunnerTest, StartedAtIsBeforeTheJobGotItsSlot) {
  const std::string id = SaveScript("quick", "1");
  Pool pool(jobs_, 1);
  std::atomic<bool> release{false};
  auto blocker = std::make_shared<JobInfoObj>(NewScriptJob(id));
  ASSERT_TRUE(pool.Submit(base::Background(), blocker, [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  auto e = std::make_shared<JobInfoObj>(NewScriptJob(id));
  std::thread submitter([&] {
    ASSERT_TRUE(pool.Submit(base::Background(), e, [this, e] {
      RunScriptJob(base::Background(), log_, *store_, jobs_, *e, e->ScriptID, {});
    }));
  });
  std::this_thread::sleep_for(1100ms);
  release = true;
  submitter.join();
  pool.Wait();
  EXPECT_LT(Record(e->ID).StartedAt, Record(e->ID).FinishedAt);
}

// What a job service's syncs were asked to make durable, in order, and what the job's table
// entry and operation-log record showed at each file sync.
struct SyncRecorder {
  struct Event {
    SyncWhat what;
    std::string path;
    std::string content;  // a file's content when it was synced
    bool record_saved = false;
    int status = -1;
  };
  std::mutex mu;
  std::vector<Event> events;
  cfg::Store* store = nullptr;
  JobService* jobs = nullptr;
  std::function<base::Status(const Event&)> answer = [](const Event&) { return base::Ok(); };

  SyncFn Fn() {
    return [this](SyncWhat what, int fd, const std::string& path) {
      EXPECT_GE(fd, 0);
      Event e{what, path};
      if (what == SyncWhat::kFile) {
        e.content = ReadAll(path);
        const std::string id = std::filesystem::path(path).stem().string();
        e.record_saved = cfg::GetJobRecordByJobID(*store, id).has_value();
        if (auto info = jobs->GetJobInfo(id)) e.status = info->Status;
      }
      base::Status st = answer(e);
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      return st;
    };
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// The commits of the pool jobs' final records, each with what the syncs and the job table
// showed when it was asked for; each commit then goes to the store.
struct CommitRecorder {
  struct Commit {
    std::vector<std::string> job_ids;  // sorted
    bool files_synced = true;          // every record's log file synced before
    size_t folder_syncs = 0;           // syncs of the folder of the logs before, made ones included
    bool none_final = true;            // no job of the commit showed a final status yet
  };
  std::mutex mu;
  std::vector<Commit> commits;
  SyncRecorder* sync = nullptr;
  JobService* jobs = nullptr;
  std::atomic<bool> refuse{false};  // the store refuses every commit (nothing is written)

  CommitFn Fn() {
    return [this](cfg::Store& store, std::vector<cfg::JobRecord>& records) {
      Commit c;
      const std::vector<SyncRecorder::Event> events = sync->Events();
      for (const cfg::JobRecord& r : records) {
        c.job_ids.push_back(r.JobID);
        c.files_synced &= std::any_of(events.begin(), events.end(), [&](const SyncRecorder::Event& e) {
          return e.what == SyncWhat::kFile && e.path == r.LogPath;
        });
        if (auto info = jobs->GetJobInfo(r.JobID); info && info->Status >= 100) c.none_final = false;
      }
      const std::string folder =
          records.empty() ? "" : std::filesystem::path(records[0].LogPath).parent_path().string();
      c.folder_syncs =
          static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const SyncRecorder::Event& e) {
            return e.what == SyncWhat::kFolder && e.path == folder;
          }));
      std::sort(c.job_ids.begin(), c.job_ids.end());
      {
        std::lock_guard lock(mu);
        commits.push_back(std::move(c));
      }
      if (refuse) return std::vector<base::Status>(records.size(), base::Fail(base::Error::FromErrno(EIO, "commit")));
      return cfg::SaveJobRecords(store, records);
    };
  }
  std::vector<Commit> Commits() {
    std::lock_guard lock(mu);
    return commits;
  }
};

class DurableLogTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    sync_.store = store_.get();
    sync_.jobs = &durable_jobs_;
    commit_.sync = &sync_;
    commit_.jobs = &durable_jobs_;
  }
  const std::string log_folder_ = cfg::GetLogFolder();
  const std::string jobs_folder_ = JobLogFolder(log_folder_);
  SyncRecorder sync_;
  CommitRecorder commit_;
  JobService durable_jobs_{{}, sync_.Fn(), commit_.Fn()};
};

// A power cut right after a job shows as finished leaves its whole log: the log's lines and
// its name are synced before the job's record is saved or its final status shown, and the
// folder of the logs is synced (with the folder that holds it) once, when it is made.
TEST_F(DurableLogTest, AFinishedJobsLogIsOnTheDeviceBeforeItsRecord) {
  ASSERT_FALSE(std::filesystem::exists(jobs_folder_));
  const std::string id = SaveScript("two lines", "Log('first'); Log('second')");
  JobInfoObj e = NewScriptJob(id);
  RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {});
  ASSERT_EQ(e.Status, JobDone) << e.ErrorMsg;
  const std::string log_path = jobs_folder_ + "/" + e.ID + ".log";

  std::vector<SyncRecorder::Event> events = sync_.Events();
  ASSERT_EQ(events.size(), 4u);
  // Made: the new folder, then the one that holds its entry.
  EXPECT_EQ(events[0].what, SyncWhat::kFolder);
  EXPECT_EQ(events[0].path, jobs_folder_);
  EXPECT_EQ(events[1].what, SyncWhat::kFolder);
  EXPECT_EQ(events[1].path, log_folder_);
  // Ended: the file with every line the script wrote, while the job still ran and had no
  // record, and the folder with the file's entry (side by side, in either order).
  if (events[2].what == SyncWhat::kFolder) std::swap(events[2], events[3]);
  EXPECT_EQ(events[2].what, SyncWhat::kFile);
  EXPECT_EQ(events[2].path, log_path);
  EXPECT_NE(events[2].content.find("job started"), std::string::npos);
  EXPECT_NE(events[2].content.find("second"), std::string::npos);
  EXPECT_FALSE(events[2].record_saved);
  EXPECT_EQ(events[2].status, JobRunning);
  EXPECT_EQ(events[3].what, SyncWhat::kFolder);
  EXPECT_EQ(events[3].path, jobs_folder_);
  EXPECT_EQ(Record(e.ID).LogPath, log_path);

  // The next job: its own file and the folder's entries, the folder is not made again.
  JobInfoObj next = NewScriptJob(id);
  RunScriptJob(base::Background(), log_, *store_, durable_jobs_, next, id, {});
  events = sync_.Events();
  ASSERT_EQ(events.size(), 6u);
  if (events[4].what == SyncWhat::kFolder) std::swap(events[4], events[5]);
  EXPECT_EQ(events[4].what, SyncWhat::kFile);
  EXPECT_EQ(events[4].path, jobs_folder_ + "/" + next.ID + ".log");
  EXPECT_FALSE(events[4].record_saved);
  EXPECT_EQ(events[5].what, SyncWhat::kFolder);
  EXPECT_EQ(events[5].path, jobs_folder_);
}

// A log that the device refuses to keep does not let the job show as done.
TEST_F(DurableLogTest, AJobWhoseLogCannotBeMadeDurableIsNotDone) {
  const std::string id = SaveScript("a line", "Log('a line')");
  for (SyncWhat refused : {SyncWhat::kFile, SyncWhat::kFolder}) {
    SCOPED_TRACE(refused == SyncWhat::kFile ? "the file" : "the folder");
    JobInfoObj e = NewScriptJob(id);
    sync_.answer = [refused, &e](const SyncRecorder::Event& ev) -> base::Status {
      if (ev.what == refused && ev.path.find(refused == SyncWhat::kFile ? e.ID : "jobs") != std::string::npos)
        return base::Fail(base::Error::FromErrno(EIO, "fsync", ev.path));
      return base::Ok();
    };
    RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {});
    EXPECT_EQ(e.Status, JobCrashed);
    EXPECT_NE(e.ErrorMsg.find("the job log could not be made durable"), std::string::npos) << e.ErrorMsg;
    EXPECT_NE(e.ErrorMsg.find("Input/output error"), std::string::npos) << e.ErrorMsg;
    EXPECT_EQ(Record(e.ID).Outcome, "crashed");
  }
}

// A folder of the logs whose making could not be made durable (the sync of the folder that
// holds it refused) is made durable by the round of its first log, before that job's record.
TEST_F(DurableLogTest, AFolderWhoseMakingWasNotSyncedIsSyncedBeforeTheFirstRecord) {
  const std::string id = SaveScript("a line", "Log('a line')");
  bool refused = false;
  sync_.answer = [&](const SyncRecorder::Event& ev) -> base::Status {
    if (ev.what == SyncWhat::kFolder && ev.path == log_folder_ && !refused) {
      refused = true;
      return base::Fail(base::Error::FromErrno(EIO, "fsync", ev.path));
    }
    return base::Ok();
  };
  JobInfoObj e = NewScriptJob(id);
  RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {});
  EXPECT_EQ(e.Status, JobDone) << e.ErrorMsg;
  ASSERT_TRUE(refused);
  const std::vector<SyncRecorder::Event> events = sync_.Events();
  size_t parent_syncs = 0;
  for (const SyncRecorder::Event& ev : events) {
    if (ev.what == SyncWhat::kFolder && ev.path == log_folder_) ++parent_syncs;
  }
  // The refused one when the folder was made, then the one of the job's round.
  EXPECT_EQ(parent_syncs, 2u);
  EXPECT_EQ(Record(e.ID).Outcome, "done");

  // When the device keeps refusing, the job does not show as done.
  sync_.answer = [&](const SyncRecorder::Event& ev) -> base::Status {
    if (ev.what == SyncWhat::kFolder && ev.path == log_folder_)
      return base::Fail(base::Error::FromErrno(EIO, "fsync", ev.path));
    return base::Ok();
  };
  JobService other{{}, sync_.Fn(), commit_.Fn()};
  JobInfoObj f = NewScriptJob(id);
  RunScriptJob(base::Background(), log_, *store_, other, f, id, {});
  EXPECT_EQ(f.Status, JobCrashed);
  EXPECT_NE(f.ErrorMsg.find("the job log could not be made durable"), std::string::npos) << f.ErrorMsg;
}

// Holds the round of the first job log's sync until released, so that the jobs ending after it
// wait behind it and are synced together in the next round.
class FirstFileSyncGate {
 public:
  void Hold(SyncRecorder& sync) {
    sync.answer = [this](const SyncRecorder::Event& ev) {
      if (ev.what != SyncWhat::kFile) return base::Ok();
      std::unique_lock lock(mu_);
      if (!first_in_) {
        first_in_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return release_; });
      }
      return base::Ok();
    };
  }
  void WaitForTheFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return first_in_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_in_ = false, release_ = false;
};

// Jobs that end while another job's log is being synced are synced together in the next round:
// each file once and their folder once for all of them.
TEST_F(DurableLogTest, LogsOfJobsThatEndTogetherAreSyncedInOneRound) {
  const std::string id = SaveScript("quick", "let x = 1");
  FirstFileSyncGate gate;
  gate.Hold(sync_);
  std::vector<JobInfoObj> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(NewScriptJob(id));
  std::vector<std::thread> threads;
  threads.emplace_back([&] { RunScriptJob(base::Background(), log_, *store_, durable_jobs_, entries[0], id, {}); });
  gate.WaitForTheFirst();
  for (int i = 1; i < 4; ++i)
    threads.emplace_back([&, i] { RunScriptJob(base::Background(), log_, *store_, durable_jobs_, entries[i], id, {}); });
  // The three wait behind the round that holds the first.
  while (durable_jobs_.LogSyncs().Waiting() < 4) std::this_thread::sleep_for(1ms);
  gate.Release();
  for (auto& t : threads) t.join();
  for (const JobInfoObj& e : entries) EXPECT_EQ(e.Status, JobDone) << e.ErrorMsg;

  std::vector<SyncRecorder::Event> events = sync_.Events();
  // Made (2), the first round (file and folder), the second round (three files and one
  // folder); within a round in any order.
  ASSERT_EQ(events.size(), 2u + 2u + 4u);
  auto round = [&](size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i) {
      if (events[i].what == SyncWhat::kFile) {
        EXPECT_FALSE(events[i].record_saved) << events[i].path;
      }
      out.push_back((events[i].what == SyncWhat::kFile ? "file " : "folder ") + events[i].path);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto want = [&](std::vector<int> jobs) {
    std::vector<std::string> out{"folder " + jobs_folder_};
    for (int i : jobs) out.push_back("file " + jobs_folder_ + "/" + entries[i].ID + ".log");
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(round(2, 4), want({0}));
  EXPECT_EQ(round(4, 8), want({1, 2, 3}));
}

// Pool jobs hand their end over: the job's thread is free while the log is synced, the record
// still comes only after the sync, and the pool's Wait returns once every job has its final
// status.
TEST_F(DurableLogTest, PoolJobsEndOnlyOnceTheirLogsAreSynced) {
  const std::string id = SaveScript("quick", "Log('a line')");
  std::vector<JobInfoPtr> entries;
  {
    Pool pool(durable_jobs_, 4);
    for (int i = 0; i < 12; ++i) {
      auto e = std::make_shared<JobInfoObj>(NewJobInfo(JobTypeScript, "tests"));
      e->ScriptID = id;
      durable_jobs_.SetJobInfo(*e);
      entries.push_back(e);
      ASSERT_TRUE(pool.Submit(base::Background(), e, [this, e, id] {
        RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {});
      }));
    }
    pool.Wait();
    for (const JobInfoPtr& e : entries) {
      EXPECT_EQ(durable_jobs_.GetJobInfo(e->ID)->Status, JobDone) << e->ErrorMsg;
      EXPECT_EQ(Record(e->ID).Outcome, "done");
    }
  }
  size_t files = 0;
  for (const SyncRecorder::Event& ev : sync_.Events()) {
    if (ev.what != SyncWhat::kFile) continue;
    ++files;
    EXPECT_FALSE(ev.record_saved) << ev.path;
    EXPECT_EQ(ev.status, JobRunning) << ev.path;
    EXPECT_NE(ev.content.find("a line"), std::string::npos) << ev.path;
  }
  EXPECT_EQ(files, entries.size());
}

// Pool jobs whose logs are synced in one round commit their final records in one write of the
// store, after that round's syncs and before any of them shows a final status: a round costs
// the device one commit however many jobs it holds.
TEST_F(DurableLogTest, PoolJobsSyncedTogetherCommitTheirRecordsInOneWrite) {
  const std::string id = SaveScript("quick", "Log('a line')");
  FirstFileSyncGate gate;
  gate.Hold(sync_);
  constexpr int kJobs = 8;
  std::vector<JobInfoPtr> entries;
  {
    Pool pool(durable_jobs_, kJobs);
    auto submit = [&] {
      auto e = std::make_shared<JobInfoObj>(NewJobInfo(JobTypeScript, "tests"));
      e->ScriptID = id;
      durable_jobs_.SetJobInfo(*e);
      entries.push_back(e);
      ASSERT_TRUE(pool.Submit(base::Background(), e, [this, e, id] {
        RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {});
      }));
    };
    submit();
    gate.WaitForTheFirst();
    for (int i = 1; i < kJobs; ++i) submit();
    // Their slots stay taken while they wait behind the held round: they still show as running.
    while (durable_jobs_.LogSyncs().Waiting() < static_cast<size_t>(kJobs)) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.InUse(), kJobs);
    gate.Release();
    pool.Wait();
  }
  for (const JobInfoPtr& e : entries) {
    EXPECT_EQ(durable_jobs_.GetJobInfo(e->ID)->Status, JobDone);
    EXPECT_EQ(Record(e->ID).Outcome, "done");
  }
  const std::vector<CommitRecorder::Commit> commits = commit_.Commits();
  ASSERT_EQ(commits.size(), 2u);
  std::vector<std::string> rest;
  for (int i = 1; i < kJobs; ++i) rest.push_back(entries[i]->ID);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(commits[0].job_ids, std::vector<std::string>{entries[0]->ID});
  EXPECT_EQ(commits[1].job_ids, rest);
  for (const CommitRecorder::Commit& c : commits) {
    EXPECT_TRUE(c.files_synced);
    EXPECT_TRUE(c.none_final);
  }
  // The folder's entries: synced when it was made, then once by each round before its commit
  // (the first round's commit may come while the second round syncs).
  EXPECT_GE(commits[0].folder_syncs, 2u);
  EXPECT_EQ(commits[1].folder_syncs, 3u);
}

// A pool job's slot is given to the next job only once the job that held it no longer shows
// as running: with one slot, a start queued while the first job's log is being synced is
// admitted after the first job shows its final status, not when its script ends.
TEST_F(DurableLogTest, APoolJobKeepsItsSlotUntilItShowsItsEnd) {
  const std::string id = SaveScript("quick", "Log('a line')");
  FirstFileSyncGate gate;
  gate.Hold(sync_);
  auto entry = [&] {
    auto e = std::make_shared<JobInfoObj>(NewJobInfo(JobTypeScript, "tests"));
    e->ScriptID = id;
    durable_jobs_.SetJobInfo(*e);
    return e;
  };
  const JobInfoPtr first = entry(), second = entry();
  auto body = [this, id](const JobInfoPtr& e) {
    return [this, e, id] { RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {}); };
  };
  std::mutex mu;
  std::condition_variable cv;
  bool admitted = false;
  int first_status_then = -1;
  {
    Pool pool(durable_jobs_, 1);
    ASSERT_TRUE(pool.Submit(base::Background(), first, body(first)));
    gate.WaitForTheFirst();  // the first job's script has ended; its log is being synced
    pool.Enqueue(base::Background(), second, body(second), [&](base::Status st) {
      EXPECT_TRUE(st) << st.error().message();
      std::lock_guard lock(mu);
      first_status_then = durable_jobs_.GetJobInfo(first->ID)->Status;
      admitted = true;
      cv.notify_all();
    });
    {
      // Given the time to go wrong: a slot given back with the script's end admits it now.
      std::unique_lock lock(mu);
      cv.wait_for(lock, 200ms, [&] { return admitted; });
    }
    EXPECT_EQ(pool.InUse(), 1);
    gate.Release();
    pool.Wait();
  }
  EXPECT_TRUE(admitted);
  EXPECT_EQ(first_status_then, JobDone);
  EXPECT_EQ(durable_jobs_.GetJobInfo(second->ID)->Status, JobDone);
}

// A job whose record the store refuses to commit does not show done: it shows crashed with
// why (the job's log says so too), counts as crashed, and has no record.
TEST_F(DurableLogTest, AJobWhoseRecordIsNotCommittedIsNotDone) {
  const std::string id = SaveScript("quick", "Log('a line')");
  commit_.refuse = true;
  auto e = std::make_shared<JobInfoObj>(NewJobInfo(JobTypeScript, "tests"));
  e->ScriptID = id;
  durable_jobs_.SetJobInfo(*e);
  const double done_before = Metric("dorvik_jobs_done_total");
  const double crashed_before = Metric("dorvik_jobs_crashed_total");
  {
    Pool pool(durable_jobs_, 1);
    ASSERT_TRUE(pool.Submit(base::Background(), e, [this, e, id] {
      RunScriptJob(base::Background(), log_, *store_, durable_jobs_, e, id, {});
    }));
    pool.Wait();
  }
  const JobInfoObj shown = *durable_jobs_.GetJobInfo(e->ID);
  EXPECT_EQ(shown.Status, JobCrashed);
  EXPECT_EQ(shown.ErrorMsg, "the job's record could not be saved in the operation log: commit: Input/output error");
  EXPECT_GT(shown.FinishedAt, 0);
  EXPECT_EQ(Metric("dorvik_jobs_done_total"), done_before);
  EXPECT_EQ(Metric("dorvik_jobs_crashed_total"), crashed_before + 1);
  EXPECT_FALSE(cfg::GetJobRecordByJobID(*store_, e->ID).has_value());
  EXPECT_NE(ReadAll(jobs_folder_ + "/" + e->ID + ".log").find("the job's record could not be saved"), std::string::npos);
}

}  // namespace
}  // namespace movrit::jobs
