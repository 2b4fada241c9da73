#include "movrit/jobs/cleanup.h"

#include "movrit/jobs/job_service.h"

namespace movrit::jobs {

CleanupTask::CleanupTask(JobService& jobs, const base::ContextPtr& done, CleanupOptions options) {
  auto [ctx, cancel] = base::Context::WithCancel(done);
  ctx_ = ctx;
  cancel_ = cancel;
  if (!options.now) options.now = NowUnix;
  thread_ = std::thread([&jobs, ctx = ctx_, options = std::move(options)] {
    // A ticker: each sweep is due one interval after the previous due time.
    auto next = base::Clock::now() + options.interval;
    while (!ctx->WaitUntil(next)) {
      jobs.SweepJobTable(options.now());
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

std::unique_ptr<CleanupTask> StartCleanup(JobService& jobs, const base::ContextPtr& done, CleanupOptions options) {
  return std::make_unique<CleanupTask>(jobs, done, std::move(options));
}

}  // namespace movrit::jobs
