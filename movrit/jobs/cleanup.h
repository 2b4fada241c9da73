// The hourly sweep of the job table: entries that reached a final status more than 24 hours
// ago leave the table and their job-log handles are closed (the files stay). Live entries and
// entries without a finish time (refused by the pool) are never swept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"

namespace movrit::jobs {

inline constexpr int64_t kJobRetentionSeconds = 86400;

struct CleanupOptions {
  std::chrono::nanoseconds interval = std::chrono::hours(1);
  // Unix seconds now; empty: the system clock.
  std::function<int64_t()> now;
};

class JobService;

// The running sweep of a job service (JobService::SweepJobTable); ends when its done context
// ends. The service must outlive it. The destructor waits for it to end
// (it ends the sweep's own context first).
class CleanupTask {
 public:
  CleanupTask(JobService& jobs, const base::ContextPtr& done, CleanupOptions options);
  ~CleanupTask();
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Starts the sweep on a thread of its own and returns at once; the first sweep runs one
// interval after the start.
[[nodiscard]] std::unique_ptr<CleanupTask> StartCleanup(JobService& jobs, const base::ContextPtr& done,
                                                        CleanupOptions options = {});

}  // namespace movrit::jobs
