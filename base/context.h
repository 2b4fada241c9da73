// Cancellation context: a cancel flag with an optional deadline, passed to long-running
// calls that check it at every blocking step and stop when it ends.
//
// A ContextPtr parameter is never null: a caller without a deadline passes base::Background().
//
// Contexts form a tree: a child ends when its parent ends. A context ends once, with the
// error Canceled or DeadlineExceeded, and stays ended. Checking Done() is one atomic load
// (plus a clock read when a deadline is set).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

// The errors a context ends with.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The context that never ends; callers name it base::Background().
  static ContextPtr Background();
  // A child that ends when cancel is called or the parent ends.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // A child that also ends at the deadline (or the parent's, whichever is earlier).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // No error while the context lives; Canceled or DeadlineExceeded once it has ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline, or nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or timeout passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;

  // Runs fn once when the context ends: on the ending thread, or at once on this thread when it
  // has ended already. Returns an id for Unregister.
  uint64_t OnDone(std::function<void()> fn);
  // Forgets a callback; true when it was removed before it ran.
  bool Unregister(uint64_t id);

  // Ends the context with err (no effect once it has ended).
  void Cancel(const Error& err);

  // Deadlines the process still waits for (contexts with a deadline, neither ended nor gone).
  static size_t PendingDeadlines();

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

 private:
  friend class DeadlineTimer;
  static std::pair<ContextPtr, CancelFunc> MakeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> deadline);
  void CheckDeadline() const;

  const std::optional<Clock::time_point> deadline_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The parent and our callback on it, dropped when this context ends.
  ContextPtr parent_;
  uint64_t parent_cb_ = 0;
  // The entry of this context's deadline in the process's timer; 0 without a deadline.
  uint64_t timer_id_ = 0;
};

// The context that never ends: what a caller passes when it has no deadline to give.
inline ContextPtr Background() {
  return Context::Background();
}

}  // namespace base
