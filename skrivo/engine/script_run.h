// The per-run state of one script run: its configuration, identity, timeout and deadline,
// the run itself (execOne), the filling of the global scope and the run's log operations.
// Each family of script functions installs its globals through its own installer
// (RunConfig::Families), in the order the global scope is filled.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/log.h"
#include "skrivo/engine/child_process.h"
#include "skrivo/host/run_config.h"
#include "skrivo/host/runtime.h"

namespace skrivo::engine {

// The message of a run stopped by its timeout or by the caller's cancellation. A caller whose
// context ends with an error of its own (not base::Canceled) has the run end with that error.
inline constexpr std::string_view kTimedOutMessage = "script execution timed out: run loop halted";

class ScriptRun : public std::enable_shared_from_this<ScriptRun> {
 public:
  explicit ScriptRun(RunConfig cfg);

  // Runs the script of the configuration on the calling thread; none on success.
  base::Status execOne(const base::ContextPtr& ctx);

  // Fills the global scope, family by family.
  void initScriptEngine(Runtime& rt);

  // One entry at severity: service "scripting", function name, scriptId, scriptName and the
  // text unchanged as the comment.
  void LogAt(scribbet::Severity severity, std::string_view fn, std::string_view text) const;

  // One entry at the given level: service "scripting", function name, scriptId, scriptName
  // and the text unchanged as the comment.
  void logTrace(std::string_view fn, std::string_view text) const;
  void logDebug(std::string_view fn, std::string_view text) const;
  void logInfo(std::string_view fn, std::string_view text) const;
  void logWarning(std::string_view fn, std::string_view text) const;
  void logError(std::string_view fn, std::string_view text) const;
  // The final entry of a run.
  void logExec(std::chrono::system_clock::time_point start, const base::Error& err) const;
  // The log callback of every virtual file system of the run.
  void logFuncCB(scribbet::Severity severity, std::string_view svc, std::string_view op,
                 std::string_view step, const base::Error& err, kavel::Time start, int64_t bytes_read,
                 int64_t bytes_written, std::span<const kavel::LogKV> kvs) const;
  // logFuncCB bound to this run (keeps the run's state alive as long as a back-end holds it).
  kavel::LogCB LogCallback();

  const RunConfig& cfg() const { return cfg_; }
  const std::string& currentScriptID() const { return currentScriptID_; }
  const std::string& currentScriptName() const { return currentScriptName_; }
  const std::string& currentUsername() const { return currentUsername_; }
  int64_t timeoutSeconds() const { return timeoutSeconds_; }
  std::chrono::system_clock::time_point deadline() const { return deadline_; }
  // The run's own context: ends at the timeout or on the caller's cancellation.
  const base::ContextPtr& RunContext() const { return runCtx_; }
  // Ends with the run's context or on a halt request: waiting functions and child processes
  // stop when it ends.
  const base::ContextPtr& WaitContext() const { return waitCtx_; }
  // The children RunAsync started; ended with the run.
  ChildProcessGroup& children() { return *children_; }

 private:
  // What the run shares with its context's end callback.
  struct WatchState {
    std::mutex mu;
    bool finished = false;                // the run-finished mark
    std::atomic<int32_t> interrupted{0};  // set before the context's end interrupts the run
  };
  // Steps run with the interpreter: registry, global scope, extensions, top-level code and
  // the event loop, with the recovery point; returns the run's result.
  base::Error RunInLoop(Runtime& rt, const WatchState& watch);

  // The recovery point: turns a host abort's value into the run's result.
  void recover(const HostAbort::Value& value, base::Error& result) const;

  RunConfig cfg_;
  std::string currentScriptID_;
  std::string currentScriptName_;
  std::string currentUsername_;
  int64_t timeoutSeconds_ = 0;
  std::chrono::system_clock::time_point deadline_{};
  base::ContextPtr runCtx_ = base::Background();
  base::ContextPtr waitCtx_ = base::Background();
  std::shared_ptr<ChildProcessGroup> children_;
};

// The engine's own globals: the run's identity and time (ScriptID, ScriptName,
// ExecutionTimeout, ExecutionTimeLeft), Log, and GetSecret.
void InstallRunInfo(Runtime& rt, ScriptRun& run);
void InstallLog(Runtime& rt, ScriptRun& run);
void InstallSecrets(Runtime& rt, ScriptRun& run);

}  // namespace skrivo::engine
