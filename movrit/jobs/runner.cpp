#include "movrit/jobs/runner.h"

#include <fstream>
#include <sstream>

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/job_log.h"
#include "movrit/jobs/pool.h"
#include "movrit/metrics/metrics.h"
#include "movrit/scripting/engine_factory.h"

namespace movrit::jobs {
namespace {

// The history of runs lacks the job.
void LogRecordNotSaved(const scribbet::LoggerPtr& logger, const JobInfoObj& entry, const base::Error& err) {
  logger->Err()
      .Svc("jobs")
      .Fn("persistJobRecord")
      .Str("jobID", entry.ID)
      .Error(err)
      .Comment("the job's record could not be saved in the operation log")
      .Write();
}

// A job that could not start: status 202 with the reason, its record, a line in the service
// log. It has no job log.
void FailBeforeStart(const scribbet::LoggerPtr& logger, cfg::Store& store, JobService& jobs,
                     JobInfoObj& entry, std::string_view fn, const base::Error& err, std::string_view prefix,
                     std::string_view record_name, std::string_view comment) {
  entry.Status = JobFailed;
  entry.ErrorMsg = std::string(prefix) + err.message();
  entry.FinishedAt = NowUnix();
  jobs.Halts().ClearHalt(entry.ID);
  // Recorded before it is published, so whoever sees the job end finds its record.
  const base::Status saved = persistJobRecord(store, entry, record_name, "");
  jobs.SetJobInfo(entry);
  logger->Err().Svc("jobs").Fn(fn).Str("jobID", entry.ID).Error(err).Comment("%s", comment).Write();
  if (!saved) LogRecordNotSaved(logger, entry, saved.error());
}

base::Result<std::string> ReadWholeFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::FromErrno(errno, "read", path));
  return std::move(out).str();
}

// The engine's run; a C++ failure on this side of the engine counts as the run's error. The
// run's context also ends when the halt's grace time has passed, which interrupts the script.
base::Status RunEngine(const base::ContextPtr& ctx, cfg::Store& store, scripting::HaltRegistry& halts,
                       const JobLogPtr& job_log, const JobInfoObj& entry, std::vector<Parameter> params,
                       std::string_view script_id, std::string_view script_name, std::string_view source,
                       const scribbet::LoggerPtr& logger) {
  try {
    scripting::HaltEntryPtr signal;
    skrivo::SkrivoEngine engine = scripting::NewEngine(store, halts, job_log->Logger, entry.ID,
                                                       entry.TriggeredBy, std::move(params), &signal);
    auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
    // The run ends with the halt's reason, which the engine reports instead of a timeout.
    const uint64_t on_stop = signal->Stop()->OnDone(
        [run = std::weak_ptr<base::Context>(run_ctx), stop = signal->Stop().get()] {
          if (auto c = run.lock()) c->Cancel(stop->Err());
        });
    logger->Trc().Svc("jobs").Fn("runScript").Str("jobID", entry.ID).Tag("+entry").Write();
    base::Status result = engine.Run(run_ctx, script_id, script_name, source, std::chrono::nanoseconds(0));
    signal->Stop()->Unregister(on_stop);
    cancel();
    return result;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("scripting engine recovered from: {}", e.what()));
  } catch (...) {
    return base::Fail(base::Error("scripting engine recovered from: unknown failure"));
  }
}

// Status and error text by the run's result and the halt mark.
void DecideOutcome(JobInfoObj& entry, const base::Status& result, bool halted) {
  if (!result) {
    entry.ErrorMsg = result.error().message();
    entry.Status = halted ? JobHalted : JobCrashed;
    return;
  }
  entry.Status = halted ? JobHalted : JobDone;
}

// A job whose record could not be committed has no record of its run: it does not show done
// (nor halted without a reason), but crashed (or halted) with why.
void RecordNotCommitted(JobInfoObj& entry, const base::Error& err) {
  if (!entry.ErrorMsg.empty() || (entry.Status != JobDone && entry.Status != JobHalted)) return;
  entry.ErrorMsg = "the job's record could not be saved in the operation log: " + err.message();
  if (entry.Status == JobDone) entry.Status = JobCrashed;
}

// The counter and service-log line of the job's final status.
void CountOutcome(const scribbet::LoggerPtr& logger, const JobInfoObj& entry) {
  if (!entry.ErrorMsg.empty()) {
    if (entry.Status == JobCrashed) metrics::IncJobsCrashed();
    logger->Err()
        .Svc("jobs")
        .Fn("runScript")
        .Str("jobID", entry.ID)
        .Error(base::Error(entry.ErrorMsg))
        .Comment("job ended with error")
        .Write();
    return;
  }
  if (entry.Status == JobDone) metrics::IncJobsDone();
  logger->Inf().Svc("jobs").Fn("runScript").Str("jobID", entry.ID).Comment("job completed").Write();
}

// The run, for an entry the caller holds (owner null: the run returns once the job has
// ended) or one it hands over (owner: the run returns once the script has ended; the job ends
// when its log is durable, on the syncer's thread, and owner lives until then).
void RunIt(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store, JobService& jobs,
           JobInfoObj& entry, const JobInfoPtr& owner, std::vector<Parameter> params, std::string_view script_id,
           std::string_view script_name, std::string_view source) {
  // The log exists before the job shows as running, so whoever sees it run can follow its log.
  JobLogPtr job_log = jobs.createJobLog(entry.ID);
  entry.Status = JobRunning;
  jobs.SetJobInfo(entry);
  job_log->Logger->Inf()
      .Svc("jobs")
      .Fn("runScript")
      .Str("jobID", entry.ID)
      .Str("script", script_name)
      .Comment("job started")
      .Write();

  base::Status result = RunEngine(ctx, store, jobs.Halts(), job_log, entry, std::move(params), script_id,
                                  script_name, source, logger);
  if (base::Status logged = job_log->Written(); result && !logged) {
    result = base::Fail(base::Errorf("the job log could not be written: {}", logged.error().message()));
  }

  entry.FinishedAt = NowUnix();
  const bool halted = jobs.Halts().IsHaltRequested(entry.ID);
  jobs.Halts().ClearHalt(entry.ID);
  // Once the log is on the device: the outcome, the record, the final status, the log closed.
  // So after a power cut a job that shows as finished has its whole log.
  auto decide = [job_log, halted, name = std::string(script_name), result = std::move(result)](
                    JobInfoObj& entry, base::Status durable) mutable {
    if (result && !durable) {
      result = base::Fail(base::Errorf("the job log could not be made durable: {}", durable.error().message()));
    }
    DecideOutcome(entry, result, halted);
    return JobRecordOf(entry, name, job_log->LogPath);
  };
  // Once its record is committed (or refused): the final status shown, then the pool job's slot
  // given back (so the next job is admitted only once this one no longer shows as running),
  // the log closed.
  auto publish = [logger, &jobs, job_log, slot = owner ? HoldSlot() : SlotHold()](
                     JobInfoObj& entry, const base::Status& saved) mutable {
    if (!saved) {
      // Said in the job's own log too, where whoever reads this run looks.
      LogRecordNotSaved(logger, entry, saved.error());
      LogRecordNotSaved(job_log->Logger, entry, saved.error());
      RecordNotCommitted(entry, saved.error());
    }
    CountOutcome(logger, entry);
    jobs.SetJobInfo(entry);
    slot.reset();
    logger->Trc().Svc("jobs").Fn("runScript").Str("jobID", entry.ID).Tag("-exit").Write();
    job_log->Close();
  };
  if (!owner) {
    base::Status durable = jobs.SyncJobLog(*job_log);
    cfg::JobRecord record = decide(entry, std::move(durable));
    // Recorded before it is published, so whoever sees the job end finds its record.
    publish(entry, cfg::SaveJobRecord(store, record));
    return;
  }
  // The record goes into the store with those of the jobs whose logs were synced with it.
  jobs.EndJobThen(job_log, [owner, &store, decide = std::move(decide),
                            publish = std::move(publish)](base::Status durable) mutable {
    JobEnd end;
    end.store = &store;
    end.record = decide(*owner, std::move(durable));
    end.then = [owner, publish = std::move(publish)](base::Status saved) mutable { publish(*owner, saved); };
    return end;
  });
}

void RunLoaded(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store, JobService& jobs,
               JobInfoObj& entry, const JobInfoPtr& owner, const base::Result<cfg::Script>& script,
               std::vector<Parameter> params) {
  if (!script) {
    FailBeforeStart(logger, store, jobs, entry, "RunScriptJob", script.error(), "script not found: ", "",
                    "script not found in DB");
    return;
  }
  RunIt(ctx, logger, store, jobs, entry, owner, std::move(params), entry.ID, script->Name, script->Code);
}

void RunFile(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store, JobService& jobs,
             JobInfoObj& entry, const JobInfoPtr& owner, std::string_view file_path, std::vector<Parameter> params) {
  auto source = ReadWholeFile(file_path);
  if (!source) {
    FailBeforeStart(logger, store, jobs, entry, "RunFileJob", source.error(), "could not read script file: ",
                    file_path, "could not read script file");
    return;
  }
  RunIt(ctx, logger, store, jobs, entry, owner, std::move(params), entry.ID, file_path, *source);
}

}  // namespace

void RunLoadedScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                        JobService& jobs, JobInfoObj& entry, const base::Result<cfg::Script>& script,
                        std::vector<Parameter> params) {
  RunLoaded(ctx, logger, store, jobs, entry, nullptr, script, std::move(params));
}

void RunLoadedScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                        JobService& jobs, const JobInfoPtr& entry, const base::Result<cfg::Script>& script,
                        std::vector<Parameter> params) {
  RunLoaded(ctx, logger, store, jobs, *entry, entry, script, std::move(params));
}

void RunScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                  JobService& jobs, JobInfoObj& entry, std::string_view script_id,
                  std::vector<Parameter> params) {
  RunLoaded(ctx, logger, store, jobs, entry, nullptr, cfg::GetScript(store, std::string(script_id)),
            std::move(params));
}

void RunScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                  JobService& jobs, const JobInfoPtr& entry, std::string_view script_id,
                  std::vector<Parameter> params) {
  RunLoaded(ctx, logger, store, jobs, *entry, entry, cfg::GetScript(store, std::string(script_id)),
            std::move(params));
}

void RunFileJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                JobService& jobs, JobInfoObj& entry, std::string_view file_path,
                std::vector<Parameter> params) {
  RunFile(ctx, logger, store, jobs, entry, nullptr, file_path, std::move(params));
}

void RunFileJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                JobService& jobs, const JobInfoPtr& entry, std::string_view file_path,
                std::vector<Parameter> params) {
  RunFile(ctx, logger, store, jobs, *entry, entry, file_path, std::move(params));
}

void runScript(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
               JobService& jobs, JobInfoObj& entry, std::vector<Parameter> params, std::string_view script_id,
               std::string_view script_name, std::string_view source) {
  RunIt(ctx, logger, store, jobs, entry, nullptr, std::move(params), script_id, script_name, source);
}

base::Status persistJobRecord(cfg::Store& store, const JobInfoObj& entry, std::string_view script_name,
                              std::string_view log_path) {
  cfg::JobRecord record = JobRecordOf(entry, script_name, log_path);
  return cfg::SaveJobRecord(store, record);
}

cfg::JobRecord JobRecordOf(const JobInfoObj& entry, std::string_view script_name, std::string_view log_path) {
  cfg::JobRecord record;
  record.JobID = entry.ID;
  record.Type = entry.Type;
  record.ScriptID = entry.ScriptID;
  record.ScriptName = std::string(script_name);
  record.FilePath = entry.FilePath;
  record.Outcome = std::string(OutcomeWord(entry.Status));
  record.TriggeredBy = entry.TriggeredBy;
  record.StartedAt = entry.StartedAt;
  if (entry.FinishedAt > 0) record.FinishedAt = entry.FinishedAt;
  record.ErrorMsg = entry.ErrorMsg;
  record.LogPath = std::string(log_path);
  return record;
}

}  // namespace movrit::jobs
