// Halting of jobs. A halt request marks the job and fires its halt signal; the script sees
// the mark through HaltSignalReceived or wakes in WaitForHaltSignal, finishes its work and
// ends. A script that has not ended a grace time after the signal is stopped: the signal's
// stop context ends, and the runner interrupts the interpreter with it. After the run the
// runner reads the mark and forgets the job's state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"

namespace movrit::scripting {

// How long a halted script may go on finishing its work before it is interrupted.
inline constexpr std::chrono::milliseconds kHaltGrace{500};

// What a job's run ends with when it is stopped after the grace time of its halt: a halt asked
// for that job (an administrator's DELETE of it), or the halt of every job as the service stops.
extern const base::Error ErrStoppedByAdministrator;  // "script stopped by an administrator: run loop halted"
extern const base::Error ErrStoppedByServiceStop;    // "script stopped as the service stopped: run loop halted"

// The halt signal of one job: fired at most once, and stays fired.
class haltChanEntry {
 public:
  explicit haltChanEntry(std::chrono::nanoseconds grace = kHaltGrace);
  // Fires the signal the first time; later calls do nothing. Stop() ends with reason (or
  // base::Canceled without one).
  void close(const base::Error& reason = {});
  [[nodiscard]] bool Fired() const;
  // True when the signal fired within timeout.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Ends when the signal fires: what the engine's waits (Sleep, WaitForFile, child
  // processes) watch, so a halt stops them while the script runs on.
  [[nodiscard]] const base::ContextPtr& Context() const { return ctx_; }
  // Ends the grace time after the signal fired, with the reason given to close: the end of the
  // script's run.
  [[nodiscard]] const base::ContextPtr& Stop() const { return stop_; }

 private:
  const std::chrono::nanoseconds grace_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::ContextPtr stop_;
  base::CancelFunc cancel_stop_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  base::ContextPtr grace_timer_;  // ends stop_ when its deadline passes
  base::CancelFunc cancel_grace_;
};

using HaltEntryPtr = std::shared_ptr<haltChanEntry>;

// The halt-request marks and the halt signals of one job service, under one lock, so a mark
// is always in place before its signal fires. Safe for concurrent use.
class HaltRegistry {
 public:
  // Marks the job (whether or not it exists or runs) and fires its signal when its engine has
  // been built.
  void RequestHalt(std::string_view job_id);
  // Marks and signals every job whose engine has been built and whose run has not been cleared.
  void RequestHaltAll();
  [[nodiscard]] bool IsHaltRequested(std::string_view job_id) const;
  // Forgets the job's mark and its signal.
  void ClearHalt(std::string_view job_id);
  // A new unfired signal for the job, replacing any earlier one.
  HaltEntryPtr RegisterHaltSignal(std::string_view job_id);
  // Drops the marks of jobs that have no signal and for which keep(id) is false (jobs that
  // ended or never existed), so that marks do not pile up; returns how many were dropped.
  size_t ForgetHaltMarks(const std::function<bool(std::string_view job_id)>& keep);
  // Marks held now.
  [[nodiscard]] size_t HaltMarks() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> marks_;
  std::unordered_map<std::string, HaltEntryPtr, StringHash, std::equal_to<>> signals_;
};

}  // namespace movrit::scripting
