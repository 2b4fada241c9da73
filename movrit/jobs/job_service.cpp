/*
 * Makes and registers job logs, and sweeps finished jobs out of the table, using the ids removed
 * there to drop log handles and the entries that remain to judge which halt marks to keep.
 */
#include "movrit/jobs/job_service.h"

#include "movrit/cfg/store.h"
#include "movrit/jobs/cleanup.h"

namespace movrit::jobs {

JobService::JobService(std::function<std::string()> log_folder, SyncFn sync, CommitFn commit)
    : log_folder_(std::move(log_folder)),
      syncer_(std::move(sync), LogSyncer::kDefaultMaxOutstanding, std::move(commit)) {}

JobLogPtr JobService::createJobLog(std::string_view job_id) {
  const std::string folder = log_folder_ ? log_folder_() : cfg::GetLogFolder();
  // A failure here is the file's to report: the log cannot be made where the folder is not.
  (void)syncer_.MakeFolder(JobLogFolder(folder));
  JobLogPtr log = createJobLogIn(folder, job_id);
  logs_.Put(job_id, log);
  return log;
}

size_t JobService::SweepJobTable(int64_t now_unix) {
  const int64_t cutoff = now_unix - kJobRetentionSeconds;
  auto removed = table_.RemoveIf([cutoff](int status, int64_t finished_at) {
    // The comparison is strict and a finish time of 0 never matches: with a cutoff of 1000, a job
    // finished at 999 goes, while 1000 and 0 stay.
    return status >= 100 && finished_at > 0 && finished_at < cutoff;
  });
  for (const std::string& id : removed) logs_.closeAndRemoveJobLog(id);
  halts_.ForgetHaltMarks([this](std::string_view id) {
    auto info = table_.Get(id);
    return info && info->Status < 100;
  });
  return removed.size();
}

}  // namespace movrit::jobs
