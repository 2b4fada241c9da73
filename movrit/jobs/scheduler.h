// The cron scheduler of the service: registers every enabled stored cron job and, at each due
// time, creates a job entry for its script and submits it to the job pool, as a REST request
// would. A fire that is due while the previous fire of the same cron job still waits for a
// pool slot is skipped.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "movrit/cfg/scripts.h"
#include "movrit/cfg/store.h"
#include "movrit/jobs/cron.h"
#include "movrit/jobs/job_service.h"
#include "movrit/jobs/pool.h"
#include "scribbet/logger.h"

namespace movrit::jobs {

class Scheduler {
 public:
  // The store, the job service and the pool must outlive the scheduler; fires wait for slots
  // and jobs run under ctx.
  Scheduler(scribbet::LoggerPtr log, cfg::Store& store, JobService& jobs, Pool& pool, base::ContextPtr ctx);
  // Stops and waits for fires in progress.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Replaces the cron instance by a new one built from the cron jobs stored now, and starts
  // it. Problems are logged.
  void Load();
  // Stops the current instance and returns when every fire in progress has returned. A Load
  // racing with it either ran first (its instance is the one stopped) or runs after.
  void Stop();

 private:
  // The fire of one cron job: a job entry for its script, submitted to the pool.
  void fire(const cfg::CronJob& job);
  void ReapRetiredLocked();

  std::mutex mu_;
  std::shared_ptr<Cron> cr_;
  // Instances replaced by Load whose fires may still run; Stop waits for them too.
  std::vector<std::shared_ptr<Cron>> retired_;
  scribbet::LoggerPtr log_;
  cfg::Store& store_;
  JobService& jobs_;
  Pool& pool_;
  base::ContextPtr ctx_;
};

[[nodiscard]] std::unique_ptr<Scheduler> NewScheduler(scribbet::LoggerPtr log, cfg::Store& store,
                                                      JobService& jobs, Pool& pool, base::ContextPtr ctx);

}  // namespace movrit::jobs
