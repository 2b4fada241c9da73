// The job pool: a fixed number of slots; a job is admitted when a slot is free and then runs
// its body on a thread of its own, while holding the slot. A body that leaves the end of its
// job to another thread (the runner's, once the job's log is durable) keeps the slot until that
// end has been shown (HoldSlot), so no more jobs than slots ever show as running.
//
// Job threads are kept for reuse after their body returns (each thread keeps its script
// interpreter context, which is costly to make), and an idle thread ends after a while. The
// pool owns every thread: the destructor joins them all.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_service.h"

namespace movrit::jobs {

// Submit's refusal when as many jobs as allowed already wait for a slot.
extern const base::Error ErrTooManyWaiting;  // "too many jobs are waiting for a slot"

// A pool job's slot, kept taken while any copy of it lives.
using SlotHold = std::shared_ptr<void>;
// Called by a pool job's body on the job's thread: the job's slot is then given back when the
// last copy of the hold goes, not when the body returns. Null outside a pool job's body.
[[nodiscard]] SlotHold HoldSlot();

struct PoolOptions {
  // Jobs that may wait for a slot at once (Submit and Enqueue together); 0: four per slot, at
  // least 16. Each waiting Submit holds its caller's thread; a queued Enqueue holds none.
  int max_waiting = 0;
  // How long a job thread without work is kept for the next job.
  std::chrono::nanoseconds idle_keep = std::chrono::seconds(60);
  // A job thread idle this long frees, once, what its finished scripts left in its interpreter
  // (their garbage stays there until later runs collect it); a busy pool never pays for it.
  std::chrono::nanoseconds quiet_after = std::chrono::seconds(1);
};

class Pool {
 public:
  // Capacity zero or less gives 32 slots. The entries of the pool's jobs are published in
  // jobs, which must outlive the pool.
  Pool(JobService& jobs, int capacity, PoolOptions options = {});
  // Waits for every job to finish, then ends the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free slot or the end of ctx, whichever comes first. Admitted: the job's
  // thread sets status 1 (stored), runs body and then gives the slot back (or, when body took
  // a HoldSlot, once that hold goes); Submit returns at once. Refused: the entry gets status 202 (stored; no finish time, no record) and the
  // context's error comes back, or ErrTooManyWaiting at once when the wait is full.
  [[nodiscard]] base::Status Submit(const base::ContextPtr& ctx, const JobInfoPtr& entry,
                                    std::function<void()> body);

  // Submit without a thread waiting: when no slot is free the job is queued, in order, until
  // a slot frees or ctx ends. decided runs once with the outcome: Ok once the job is admitted
  // (its thread sets status 1 and runs body), or the refusal as Submit gives it (the entry
  // then has status 202). It runs on this thread when the outcome is known at once, else on
  // the thread that freed the slot or ended ctx.
  void Enqueue(const base::ContextPtr& ctx, const JobInfoPtr& entry, std::function<void()> body,
               std::function<void(base::Status)> decided);

  // Returns when every job admitted by Submit or Enqueue has finished and given its slot back
  // (its final record committed and its status shown, also where that waited for its log to
  // be synced after the body returned).
  void Wait();
  // The same, giving up after timeout; true when all had finished.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds timeout);

  [[nodiscard]] int Capacity() const { return capacity_; }
  [[nodiscard]] int MaxWaiting() const { return max_waiting_; }
  // Jobs holding a slot now.
  [[nodiscard]] int InUse() const;
  // Jobs waiting for a slot now.
  [[nodiscard]] int Waiting() const;
  // Job threads alive now (busy or idle).
  [[nodiscard]] int Threads() const;

 private:
  struct Job {
    JobInfoPtr entry;
    std::function<void()> body;
  };
  struct Worker;
  struct Queued;

  [[nodiscard]] base::Status TakeSlot(const base::ContextPtr& ctx);
  // Jobs waiting now: blocked Submit calls and queued jobs not yet refused.
  [[nodiscard]] int WaitingLocked() const;
  // The next queued job still waiting, claimed for a slot; null when none.
  [[nodiscard]] std::shared_ptr<Queued> NextQueuedLocked();
  void Dispatch(Job job);
  void WorkerLoop(Worker* w);
  void RunJob(Job& job);
  // The slot of a job that has ended: the next queued job takes it (run on a free thread),
  // else it is free.
  void GiveBack();
  friend SlotHold HoldSlot();
  void JoinRetiredLocked(std::vector<std::thread>& out);

  JobService& jobs_;
  const int capacity_;
  const int max_waiting_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable slot_cv_;
  std::condition_variable done_cv_;
  int in_use_ = 0;   // slots taken
  int waiting_ = 0;  // Submit calls waiting for a slot
  std::deque<std::shared_ptr<Queued>> queue_;  // Enqueue's jobs in order, some already refused
  // Queued jobs refused by the end of their context and not yet taken off the queue.
  std::shared_ptr<std::atomic<int>> dropped_ = std::make_shared<std::atomic<int>>(0);
  int running_ = 0;  // jobs admitted and not finished (the wait group)
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::vector<std::thread> retired_;  // threads that ended on their own, to be joined
};

// The pool the server keeps.
[[nodiscard]] std::unique_ptr<Pool> NewPool(JobService& jobs, int capacity);

}  // namespace movrit::jobs
