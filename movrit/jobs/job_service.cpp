#include "movrit/jobs/job_service.h"

#include "movrit/cfg/store.h"
#include "movrit/jobs/cleanup.h"

namespace movrit::jobs {

JobService::JobService(std::function<std::string()> log_folder) : log_folder_(std::move(log_folder)) {}

JobLogPtr JobService::createJobLog(std::string_view job_id) {
  JobLogPtr log = createJobLogIn(log_folder_ ? log_folder_() : cfg::GetLogFolder(), job_id);
  logs_.Put(job_id, log);
  return log;
}

size_t JobService::SweepJobTable(int64_t now_unix) {
  const int64_t cutoff = now_unix - kJobRetentionSeconds;
  auto removed = table_.RemoveIf([cutoff](const JobInfoObj& info) {
    return info.Status >= 100 && info.FinishedAt > 0 && info.FinishedAt < cutoff;
  });
  for (const std::string& id : removed) logs_.closeAndRemoveJobLog(id);
  halts_.ForgetHaltMarks([this](std::string_view id) {
    auto info = table_.Get(id);
    return info && info->Status < 100;
  });
  return removed.size();
}

}  // namespace movrit::jobs
