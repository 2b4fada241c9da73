#include "movrit/jobs/pool.h"

#include <algorithm>
#include <optional>

#include "movrit/metrics/metrics.h"
#include "skrivo/host/thread_memory.h"

namespace movrit::jobs {

const base::Error ErrTooManyWaiting("too many jobs are waiting for a slot");

namespace {
constexpr int kDefaultCapacity = 32;

int MaxWaitingFor(int capacity, int asked) {
  if (asked > 0) return asked;
  return std::max(16, 4 * capacity);
}

// The job whose body runs on this thread: its pool, and the hold of its slot once taken.
struct RunningJob {
  Pool* pool = nullptr;
  SlotHold hold;
};
thread_local RunningJob running_here;

// A job that never got a slot: failed, and a halt asked while it waited has nothing to stop.
void Refuse(JobService& jobs, JobInfoObj& entry) {
  entry.Status = JobFailed;
  jobs.SetJobInfo(entry);
  jobs.Halts().ClearHalt(entry.ID);
}
}  // namespace

// A job of Enqueue waiting for a slot. Whoever sets claimed first decides it: the pool when
// a slot frees, or the end of its context.
struct Pool::Queued {
  Job job;
  base::ContextPtr ctx;
  std::function<void(base::Status)> decided;
  std::atomic<bool> claimed{false};
  std::mutex mu;         // guards on_done and settled
  uint64_t on_done = 0;  // the callback on ctx
  bool settled = false;  // claimed by the pool, so the callback goes

  // After the pool's claim: the callback on ctx is no longer needed.
  void Settle() {
    std::lock_guard lock(mu);
    settled = true;
    if (on_done != 0) ctx->Unregister(on_done);
  }
};

SlotHold HoldSlot() {
  RunningJob& job = running_here;
  if (job.pool == nullptr) return nullptr;
  if (!job.hold) job.hold = SlotHold(static_cast<void*>(job.pool), [](void* pool) { static_cast<Pool*>(pool)->GiveBack(); });
  return job.hold;
}

struct Pool::Worker {
  std::thread thread;
  std::condition_variable cv;
  std::optional<Job> job;  // handed over by Dispatch
};

Pool::Pool(JobService& jobs, int capacity, PoolOptions options)
    : jobs_(jobs),
      capacity_(capacity > 0 ? capacity : kDefaultCapacity),
      max_waiting_(MaxWaitingFor(capacity_, options.max_waiting)),
      options_(options) {}

Pool::~Pool() {
  Wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : workers_) {
      w->cv.notify_all();
      threads.push_back(std::move(w->thread));
    }
    JoinRetiredLocked(threads);
  }
  for (auto& t : threads) t.join();
}

std::unique_ptr<Pool> NewPool(JobService& jobs, int capacity) {
  return std::make_unique<Pool>(jobs, capacity);
}

base::Status Pool::TakeSlot(const base::ContextPtr& ctx) {
  // The context is polled in short slices rather than through a callback, which could run
  // on the cancelling thread after the pool is gone.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  std::unique_lock lock(mu_);
  if (in_use_ >= capacity_) {
    if (WaitingLocked() >= max_waiting_) return base::Fail(ErrTooManyWaiting);
    ++waiting_;
    while (in_use_ >= capacity_) {
      if (ctx->Done()) {
        --waiting_;
        return base::Fail(ctx->Err());
      }
      slot_cv_.wait_for(lock, kSlice);
    }
    --waiting_;
  }
  ++in_use_;
  ++running_;
  return base::Ok();
}

base::Status Pool::Submit(const base::ContextPtr& ctx, const JobInfoPtr& entry, std::function<void()> body) {
  if (base::Status taken = TakeSlot(ctx); !taken) {
    Refuse(jobs_, *entry);
    return taken;
  }
  metrics::IncJobsQueued();
  Dispatch(Job{entry, std::move(body)});
  return base::Ok();
}

int Pool::WaitingLocked() const {
  return waiting_ + std::max(0, static_cast<int>(queue_.size()) - dropped_->load());
}

std::shared_ptr<Pool::Queued> Pool::NextQueuedLocked() {
  while (!queue_.empty()) {
    auto q = std::move(queue_.front());
    queue_.pop_front();
    if (!q->claimed.exchange(true)) return q;
    dropped_->fetch_sub(1);  // refused by its context meanwhile
  }
  return nullptr;
}

void Pool::Enqueue(const base::ContextPtr& ctx, const JobInfoPtr& entry, std::function<void()> body,
                   std::function<void(base::Status)> decided) {
  auto q = std::make_shared<Queued>();
  {
    std::unique_lock lock(mu_);
    if (in_use_ < capacity_) {
      ++in_use_;
      ++running_;
      lock.unlock();
      metrics::IncJobsQueued();
      Dispatch(Job{entry, std::move(body)});
      decided(base::Ok());
      return;
    }
    if (WaitingLocked() >= max_waiting_) {
      lock.unlock();
      Refuse(jobs_, *entry);
      decided(base::Fail(ErrTooManyWaiting));
      return;
    }
    q->job = Job{entry, std::move(body)};
    q->ctx = ctx;
    q->decided = std::move(decided);
    queue_.push_back(q);
  }
  // Registered outside the lock, as it runs at once when ctx has ended. It touches only the
  // job and the job service (which outlives the pool), never the pool itself.
  uint64_t id = ctx->OnDone([q, dropped = dropped_, &jobs = jobs_] {
    if (q->claimed.exchange(true)) return;
    dropped->fetch_add(1);
    Refuse(jobs, *q->job.entry);
    auto decided = std::move(q->decided);
    q->job = Job{};
    decided(base::Fail(q->ctx->Err()));
  });
  std::lock_guard lock(q->mu);
  if (q->settled) {
    ctx->Unregister(id);
  } else {
    q->on_done = id;
  }
}

void Pool::Dispatch(Job job) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    JoinRetiredLocked(retired);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
    } else {
      auto w = std::make_unique<Worker>();
      w->job = std::move(job);
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { WorkerLoop(raw); });
    }
  }
  for (auto& t : retired) t.join();
}

void Pool::RunJob(Job& job) {
  job.entry->Status = JobAdmitted;
  jobs_.SetJobInfo(*job.entry);
  metrics::IncJobsRunning();
  try {
    job.body();
  } catch (...) {
    // A body's failure ends that job only; the slot is given back below either way.
  }
  metrics::DecJobsRunning();
}

void Pool::WorkerLoop(Worker* w) {
  std::unique_lock lock(mu_);
  bool collected = false;  // in this idle spell
  while (true) {
    if (w->job) {
      collected = false;
      Job job = std::move(*w->job);
      w->job.reset();
      lock.unlock();
      running_here.pool = this;
      RunJob(job);
      job = Job{};  // the body's captures are released before the slot is
      running_here.pool = nullptr;
      if (SlotHold hold = std::move(running_here.hold)) {
        // The body kept the slot for its job's end: it is given back when the last copy of
        // the hold goes (this one, when the end is over already), while this thread is free.
        lock.lock();
        idle_.push_back(w);
        lock.unlock();
        hold.reset();
        lock.lock();
        continue;
      }
      lock.lock();
      if (auto next = NextQueuedLocked()) {
        // The slot goes straight to the next queued job, which runs on this thread.
        lock.unlock();
        next->Settle();
        auto decided = std::move(next->decided);
        decided(base::Ok());
        lock.lock();
        w->job = std::move(next->job);
        continue;
      }
      --in_use_;
      --running_;
      metrics::DecJobsQueued();
      idle_.push_back(w);
      slot_cv_.notify_one();
      if (running_ == 0) done_cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    if (!collected && options_.quiet_after < options_.idle_keep) {
      if (w->cv.wait_for(lock, options_.quiet_after, [&] { return w->job.has_value() || stopping_; }))
        continue;
      lock.unlock();
      skrivo::CollectThreadGarbage();
      lock.lock();
      collected = true;
      continue;  // a job may have been handed over meanwhile
    }
    const auto keep = collected ? options_.idle_keep - options_.quiet_after : options_.idle_keep;
    const bool woken = w->cv.wait_for(lock, keep, [&] { return w->job.has_value() || stopping_; });
    if (woken) continue;
    // Idle too long: leave, unless Dispatch picked this worker meanwhile.
    auto it = std::find(idle_.begin(), idle_.end(), w);
    if (it == idle_.end()) continue;
    idle_.erase(it);
    auto self = std::find_if(workers_.begin(), workers_.end(), [&](const auto& p) { return p.get() == w; });
    retired_.push_back(std::move(w->thread));
    workers_.erase(self);  // w is gone from here on
    return;
  }
}

void Pool::GiveBack() {
  std::unique_lock lock(mu_);
  if (auto next = NextQueuedLocked()) {
    // The slot goes straight to the next queued job.
    lock.unlock();
    next->Settle();
    auto decided = std::move(next->decided);
    decided(base::Ok());
    Dispatch(std::move(next->job));
    return;
  }
  --in_use_;
  --running_;
  metrics::DecJobsQueued();
  slot_cv_.notify_one();
  // Under the lock: once Wait sees no job running, the pool may go.
  if (running_ == 0) done_cv_.notify_all();
}

void Pool::JoinRetiredLocked(std::vector<std::thread>& out) {
  for (auto& t : retired_) out.push_back(std::move(t));
  retired_.clear();
}

void Pool::Wait() {
  {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return running_ == 0; });
  }
  jobs_.LogSyncs().Drain();
}

bool Pool::WaitFor(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(mu_);
    if (!done_cv_.wait_until(lock, deadline, [&] { return running_ == 0; })) return false;
  }
  return jobs_.LogSyncs().DrainFor(std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now())));
}

int Pool::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return WaitingLocked();
}

int Pool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_.size());
}

}  // namespace movrit::jobs
