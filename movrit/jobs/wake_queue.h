// A wake-up queue of capacity one that carries no data: Post leaves a wake-up unless one is
// pending already (the two coalesce); Close ends the queue for good once the pending wake-up,
// if any, has been taken. Live job-log followers wait on one each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace movrit::jobs {

// Always held by a shared_ptr (Wait(ctx) keeps the queue alive for the context's callback).
class WakeQueue : public std::enable_shared_from_this<WakeQueue> {
 public:
  enum class WaitResult {
    kWoken,     // a wake-up was taken
    kClosed,    // closed, nothing pending: no wake-up will come
    kTimedOut,  // the time or the context ended first
  };

  // Never blocks; false when a wake-up was pending already or the queue is closed.
  bool Post();
  // No effect after the first call.
  void Close();

  WaitResult Wait();
  WaitResult WaitFor(std::chrono::nanoseconds timeout);
  // Ends early (kTimedOut) when ctx ends.
  WaitResult Wait(const base::ContextPtr& ctx);

  [[nodiscard]] bool Pending() const;
  [[nodiscard]] bool Closed() const;

 private:
  // Takes what there is; nullopt-like kTimedOut when neither a wake-up nor the close is there.
  WaitResult TakeLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace movrit::jobs
