#include "movrit/jobs/scheduler.h"

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/runner.h"

namespace movrit::jobs {

namespace {
constexpr std::string_view kSvc = "cron-scheduler";
}

Scheduler::Scheduler(scribbet::LoggerPtr log, cfg::Store& store, JobService& jobs, Pool& pool,
                     base::ContextPtr ctx)
    : log_(std::move(log)), store_(store), jobs_(jobs), pool_(pool), ctx_(std::move(ctx)) {}

Scheduler::~Scheduler() {
  Stop();
}

std::unique_ptr<Scheduler> NewScheduler(scribbet::LoggerPtr log, cfg::Store& store, JobService& jobs,
                                        Pool& pool, base::ContextPtr ctx) {
  return std::make_unique<Scheduler>(std::move(log), store, jobs, pool, std::move(ctx));
}

void Scheduler::ReapRetiredLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<Cron>& c) { return c->Running() == 0; });
}

void Scheduler::Load() {
  std::lock_guard lock(mu_);
  if (cr_) {
    cr_->Stop();
    retired_.push_back(std::move(cr_));
  }
  ReapRetiredLocked();
  auto cr = std::make_shared<Cron>();
  auto jobs = cfg::GetAllCronJobs(store_);
  if (!jobs) {
    log_->Err()
        .Svc(kSvc)
        .Fn("Load")
        .Error(jobs.error())
        .Comment("could not load cron jobs from database")
        .Write();
    cr->Start();
    cr_ = std::move(cr);
    return;
  }
  int active = 0;
  for (const cfg::CronJob& job : *jobs) {
    if (!job.Enabled) continue;
    auto added = cr->AddFunc(job.Schedule, [this, job] { fire(job); });
    auto entry = added ? log_->Inf() : log_->Err();
    entry.Svc(kSvc).Fn("Load").Str("name", job.Name).Str("schedule", job.Schedule);
    if (!added) {
      entry.Error(added.error()).Comment("invalid cron expression; skipping job").Write();
      continue;
    }
    entry.Comment("cron job registered").Write();
    ++active;
  }
  log_->Inf()
      .Svc(kSvc)
      .Fn("Load")
      .Num("active", active)
      .Num("total", jobs->size())
      .Comment("cron scheduler started")
      .Write();
  cr->Start();
  cr_ = std::move(cr);
}

void Scheduler::Stop() {
  std::vector<std::shared_ptr<Cron>> instances;
  {
    std::lock_guard lock(mu_);
    if (!cr_) return;
    // Stopped under the lock, so a Load that ran before this point has its instance stopped
    // here and no instance it made keeps running.
    cr_->Stop();
    instances = retired_;
    instances.push_back(cr_);
  }
  for (const auto& c : instances) c->Wait();
  log_->Inf().Svc(kSvc).Fn("Stop").Comment("cron scheduler stopped").Write();
}

void Scheduler::fire(const cfg::CronJob& job) {
  log_->Inf()
      .Svc(kSvc)
      .Fn("fire")
      .Str("jobID", job.ID)
      .Str("name", job.Name)
      .Comment("cron job fired")
      .Write();
  auto entry = std::make_shared<JobInfoObj>(NewJobInfo(JobTypeScript, "cron:" + job.Name));
  entry->ScriptID = job.ScriptID;
  // The script is read once, here: the job runs what was stored when it fired.
  auto script = cfg::GetScript(store_, job.ScriptID);
  if (script) entry->ScriptName = script->Name;
  jobs_.SetJobInfo(*entry);
  std::vector<Parameter> params = cfg::ParamsFromMap(job.Params);
  // The job holds its own context and logger: the pool may still run it after the scheduler
  // is gone (the service stops the scheduler first). The store and the job service outlive
  // the pool.
  auto body = [ctx = ctx_, log = log_, &store = store_, &jobs = jobs_, entry, script = std::move(script),
               params = std::move(params)]() mutable {
    RunLoadedScriptJob(ctx, log, store, jobs, entry, script, std::move(params));
  };
  if (auto submitted = pool_.Submit(ctx_, entry, std::move(body)); !submitted) {
    // Refused because the service is stopping: the entry shows status 202.
  }
}

}  // namespace movrit::jobs
