// One run's interpreter: a fresh global scope on the calling thread's interpreter context,
// with an event loop (timers, immediates, promise jobs) and `require`.
//
// Each thread keeps one interpreter context for its whole life (creating one costs
// milliseconds, a fresh global scope microseconds); a Runtime gives every run its own global
// scope, so nothing a script defines survives it. A thread holds at most one Runtime at a
// time, and a Runtime is used only on the thread that made it, except Interrupt().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/host_value.h"
#include "skrivo/host/module_registry.h"
#include "skrivo/host/run_inbox.h"

namespace skrivo {

// How an evaluation, a call or the event loop ended.
enum class Outcome {
  kOk,
  kException,    // an uncaught script exception or a compile error; see error
  kAborted,      // a host abort; see Runtime::TakeAbort()
  kInterrupted,  // Interrupt() stopped it
};

struct EvalResult {
  Outcome outcome = Outcome::kOk;
  base::Error error;  // the exception's text for kException
  bool ok() const { return outcome == Outcome::kOk; }
};

class Runtime {
 public:
  // A fresh global scope on this thread's context, with the timer functions and `require`
  // (default registry) installed. Fails when the thread already holds a Runtime.
  static base::Result<std::unique_ptr<Runtime>> New();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Sets a global; a later setting of a name replaces the earlier one.
  void SetGlobal(std::string_view name, const HostValue& value);
  // The global's exported value (undefined when missing).
  HostValue GetGlobal(std::string_view name);
  // Replaces the registry `require` resolves through.
  void EnableModuleRegistry(std::shared_ptr<const ModuleRegistry> registry);

  // Compiles and runs source under the source name (top-level code), then its promise jobs.
  EvalResult Evaluate(std::string_view source, std::string_view name);
  // Runs timer, immediate and promise jobs, and the tasks other threads post to the inbox,
  // until no timer or job is left, the runtime is interrupted or a job aborts. Exceptions of
  // jobs are dropped. Posted tasks alone do not keep the loop going.
  EvalResult RunLoop();

  // Where other threads hand work to this run; closed when the Runtime goes.
  const std::shared_ptr<RunInbox>& Inbox() const { return inbox_; }
  // Carries out the tasks posted so far (and those they post); stops at an interruption or a
  // host abort and reports it. Adds the number run to *ran when given.
  EvalResult RunPosted(size_t* ran = nullptr);
  // For a host function that waits: carries out posted tasks until done() holds, until passes
  // or the runtime is interrupted, looking at done() at least every poll. Throws
  // PendingException when a task ended the run (interruption, abort), so the waiting function
  // ends with it.
  void WaitRunningPosted(std::chrono::steady_clock::time_point until, const std::function<bool()>& done,
                         std::chrono::milliseconds poll);
  // Calls a kept function with arguments (this = undefined) from outside any script call;
  // its result is dropped.
  EvalResult Call(const ScriptRef& fn, const std::vector<HostValue>& args);
  // The same from inside a host function (a callback argument): returns the exported result;
  // a failure throws PendingException, so the script's exception, an abort or an interruption
  // carries on through the host function.
  HostValue CallInHost(const ScriptRef& fn, const std::vector<HostValue>& args);

  // Stops the running script at its next step and every later job; uncatchable. Safe from
  // any thread.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }
  // The memory this run may use: what its thread allocates from the start of the run on,
  // whichever thread frees it, and the interpreter's heap. The thread's allocator arena refuses
  // memory past it (and past the scripts' shared budget), and the heap is checked against it;
  // beyond it the run ends as by a host abort with an out-of-memory error.
  // DefaultMemoryBudget() unless set.
  void SetMemoryBudget(uint64_t bytes);
  // The bytes the run holds now beyond what its thread held when the run began.
  uint64_t MemoryUsed();
  // Whether the run ended at its memory budget.
  bool OutOfMemory() const;
  // For the interrupt callback: false once the run is past its budget, which then ends it.
  bool WithinMemoryBudget();

  // The value of the last host abort, taken once.
  std::optional<HostAbort::Value> TakeAbort();

  // What `require` does: a native module of the registry, else a CommonJS source file
  // (relative names resolve against base_dir). Throws ScriptError when there is none.
  HostValue Require(const std::string& name, const std::string& base_dir);

  // Checks that source compiles, without running it; the error names line and column. With
  // strict, the source is compiled as strict-mode code.
  static base::Status CheckSyntax(std::string_view source, std::string_view name, bool strict = false);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Runtime();
  // How a run that was interrupted ended: by a host abort (the memory budget's among them)
  // when one is kept, else by the interruption.
  EvalResult Stopped() const;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> interrupted_{false};
  std::shared_ptr<RunInbox> inbox_ = std::make_shared<RunInbox>();
};

}  // namespace skrivo
