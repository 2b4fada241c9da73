// The job service: the jobs of one server (or one command-line run) by id, each with its
// entry, its job log and its halt state. The REST handlers, the scheduler, local runs and
// the command line start, halt and look up jobs through it; nothing about a job lives in a
// process-wide table, so several services can live in one process.
//
// An entry is changed by the one task that drives the job at a time and stored whole after
// every change of status (SetJobInfo); readers get copies, so nobody ever sees half a change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_log.h"
#include "movrit/jobs/job_table.h"
#include "movrit/scripting/halt.h"

namespace movrit::jobs {

class JobService {
 public:
  // log_folder gives the folder below which job logs are made ("<folder>/jobs"): a server
  // passes its store's log folder; empty: GetLogFolder() at the time the log is made.
  // sync makes job logs durable (the device by default; tests give their own); commit commits
  // the final records of the pool's jobs whose logs were synced together (cfg::SaveJobRecords
  // when empty).
  explicit JobService(std::function<std::string()> log_folder = {}, SyncFn sync = SyncToDevice,
                      CommitFn commit = {});
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  // Entries. SetJobInfo replaces any entry with that id.
  void SetJobInfo(const JobInfoObj& info) { table_.Set(info); }
  [[nodiscard]] std::optional<JobInfoObj> GetJobInfo(std::string_view id) const { return table_.Get(id); }
  // Every entry, in no defined order.
  [[nodiscard]] std::vector<JobInfoObj> AllJobInfos() const { return table_.All(); }

  // Job logs: a new log for the job, replacing any handle of that id. The folder of the logs
  // is made durable once, before its first log is made there.
  [[nodiscard]] JobLogPtr createJobLog(std::string_view job_id);
  // Makes what the job's log holds durable, together with the logs of the jobs that end
  // meanwhile; a job's final record is committed only after this.
  [[nodiscard]] base::Status SyncJobLog(JobLog& log) { return log.Sync(syncer_); }
  // The same without waiting: end runs once the log is durable, and the record it gives is
  // committed with those of the jobs synced with it (see LogSyncer).
  void EndJobThen(const JobLogPtr& log, JobEndFn end) { JobLog::EndThen(log, syncer_, std::move(end)); }
  // Replaces how job logs are made durable, for the jobs that end from now on.
  void SetLogSync(SyncFn sync) { syncer_.SetSync(std::move(sync)); }
  [[nodiscard]] LogSyncer& LogSyncs() { return syncer_; }
  [[nodiscard]] std::optional<JobLogPtr> GetJobLog(std::string_view job_id) const {
    return logs_.GetJobLog(job_id);
  }
  void closeAndRemoveJobLog(std::string_view job_id) { logs_.closeAndRemoveJobLog(job_id); }

  // Halting (see HaltRegistry).
  [[nodiscard]] scripting::HaltRegistry& Halts() { return halts_; }
  void RequestHalt(std::string_view job_id) { halts_.RequestHalt(job_id); }
  void RequestHaltAll() { halts_.RequestHaltAll(); }

  // The hourly sweep at the given time: entries that reached a final status more than a day
  // before leave the table and their job-log handles are closed (the files stay); halt marks
  // of jobs that ended or never existed are dropped. Returns how many entries were removed.
  size_t SweepJobTable(int64_t now_unix);

 private:
  std::function<std::string()> log_folder_;
  detail::JobTableMap table_;
  JobLogTable logs_;
  scripting::HaltRegistry halts_;
  // Last: it finishes the jobs handed to it, which use the members above, before they go.
  LogSyncer syncer_;
};

}  // namespace movrit::jobs
