/*
 * Implements the wake-up queue as two flags guarded by one mutex. Post and Close set a flag and
 * notify after releasing the lock, and the waits sleep until a flag is set, then let TakeLocked
 * choose the result. A pending wake-up is taken before a close is reported.
 */
#include "movrit/jobs/wake_queue.h"

namespace movrit::jobs {

bool WakeQueue::Post() {
  {
    std::lock_guard lock(mu_);
    if (pending_ || closed_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

void WakeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

WakeQueue::WaitResult WakeQueue::TakeLocked() {
  if (pending_) {
    pending_ = false;
    return WaitResult::kWoken;
  }
  return closed_ ? WaitResult::kClosed : WaitResult::kTimedOut;
}

WakeQueue::WaitResult WakeQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || closed_; });
  return TakeLocked();
}

WakeQueue::WaitResult WakeQueue::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return pending_ || closed_; });
  return TakeLocked();
}

WakeQueue::WaitResult WakeQueue::Wait(const base::ContextPtr& ctx) {
  // Taking mu_ keeps the end of ctx from falling between the waiter's check of ctx->Done() and its
  // sleep, where the notification would be lost.
  const uint64_t id = ctx->OnDone([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  WaitResult result;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || closed_ || ctx->Done(); });
    result = TakeLocked();
  }
  ctx->Unregister(id);
  return result;
}

bool WakeQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool WakeQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace movrit::jobs
