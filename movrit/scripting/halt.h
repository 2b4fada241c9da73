// Cooperative halting of jobs. A halt request marks the job and fires its halt signal; the
// script sees the mark through HaltSignalReceived or wakes in WaitForHaltSignal, finishes
// its work and ends. After the run the runner reads the mark and forgets the job's state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"

namespace movrit::scripting {

// The halt signal of one job: fired at most once, and stays fired.
class haltChanEntry {
 public:
  haltChanEntry();
  // Fires the signal the first time; later calls do nothing.
  void close();
  [[nodiscard]] bool Fired() const;
  // True when the signal fired within timeout.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Ends when the signal fires: what the engine's waits (Sleep, WaitForFile, child
  // processes) watch, so a halt stops them while the script runs on.
  [[nodiscard]] const base::ContextPtr& Context() const { return ctx_; }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

using HaltEntryPtr = std::shared_ptr<haltChanEntry>;

// Marks the job (whether or not it exists or runs) and fires its signal when its engine has
// been built.
void RequestHalt(std::string_view job_id);
// Marks and signals every job whose engine has been built and whose run has not been cleared.
void RequestHaltAll();
[[nodiscard]] bool IsHaltRequested(std::string_view job_id);
// Forgets the job's mark and its signal.
void ClearHalt(std::string_view job_id);

// A new unfired signal for the job, replacing any earlier one.
HaltEntryPtr RegisterHaltSignal(std::string_view job_id);

// Drops the marks of jobs that have no signal and for which keep(id) is false (jobs that
// ended or never existed), so that marks do not pile up; returns how many were dropped.
size_t ForgetHaltMarks(const std::function<bool(std::string_view job_id)>& keep);
// Marks held now.
[[nodiscard]] size_t HaltMarks();

}  // namespace movrit::scripting
