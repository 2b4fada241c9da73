#include "movrit/jobs/cleanup.h"

#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_log.h"
#include "movrit/jobs/job_table.h"
#include "movrit/scripting/halt.h"

namespace movrit::jobs {

size_t SweepJobTable(int64_t now_unix) {
  const int64_t cutoff = now_unix - kJobRetentionSeconds;
  auto removed = detail::JobTable().RemoveIf([cutoff](const JobInfoObj& info) {
    return info.Status >= 100 && info.FinishedAt > 0 && info.FinishedAt < cutoff;
  });
  for (const std::string& id : removed) closeAndRemoveJobLog(id);
  // Halt requests for jobs that ended or never existed are dropped with them.
  scripting::ForgetHaltMarks([](std::string_view id) {
    auto info = GetJobInfo(id);
    return info && info->Status < 100;
  });
  return removed.size();
}

CleanupTask::CleanupTask(const base::ContextPtr& done, CleanupOptions options) {
  auto [ctx, cancel] = base::Context::WithCancel(done);
  ctx_ = ctx;
  cancel_ = cancel;
  if (!options.now) options.now = NowUnix;
  thread_ = std::thread([ctx = ctx_, options = std::move(options)] {
    // A ticker: each sweep is due one interval after the previous due time.
    auto next = base::Clock::now() + options.interval;
    while (!ctx->WaitUntil(next)) {
      SweepJobTable(options.now());
      next += options.interval;
      const auto now = base::Clock::now();
      if (next < now) next = now + options.interval;  // a late tick is dropped, not repeated
    }
  });
}

CleanupTask::~CleanupTask() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<CleanupTask> StartCleanup(const base::ContextPtr& done, CleanupOptions options) {
  return std::make_unique<CleanupTask>(done, std::move(options));
}

}  // namespace movrit::jobs
