/*
 * Carries one script from configuration to a single final status. execOne builds a Runtime, ties
 * it to a context with the script's timeout, and hands it to RunInLoop, which installs the
 * globals, evaluates the source and then runs the event loop. A context callback on another thread
 * may interrupt the interpreter, so it and the run share a small locked state that outlives
 * either. Aborts and host exceptions are turned into the result by recover, and the installers at
 * the end expose run details, logging and secrets to scripts through references to the run.
 */
#include "skrivo/engine/script_run.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

namespace skrivo::engine {
namespace {

using SysClock = std::chrono::system_clock;

// A run without a timeout of its own.
constexpr std::chrono::seconds kNoTimeout(9999999);

}  // namespace

ScriptRun::ScriptRun(RunConfig cfg)
    : cfg_(std::move(cfg)), children_(std::make_shared<ChildProcessGroup>()) {}

void ScriptRun::LogAt(scribbet::Severity severity, std::string_view fn, std::string_view text) const {
  // The text is the comment as it stands: it goes in as an argument, never as the format.
  cfg_.Logger->Sev(severity)
      .Svc("scripting")
      .Fn(fn)
      .Str("scriptId", currentScriptID_)
      .Str("scriptName", currentScriptName_)
      .Comment("%s", text)
      .Write();
}

void ScriptRun::logTrace(std::string_view fn, std::string_view text) const {
  LogAt(scribbet::SeverityTrace, fn, text);
}
void ScriptRun::logDebug(std::string_view fn, std::string_view text) const {
  LogAt(scribbet::SeverityDebug, fn, text);
}
void ScriptRun::logInfo(std::string_view fn, std::string_view text) const {
  LogAt(scribbet::SeverityInfo, fn, text);
}
void ScriptRun::logWarning(std::string_view fn, std::string_view text) const {
  LogAt(scribbet::SeverityWarn, fn, text);
}
void ScriptRun::logError(std::string_view fn, std::string_view text) const {
  LogAt(scribbet::SeverityError, fn, text);
}

// Severity follows the error: a failed run is logged as an error, a good one as info. The latency
// is measured from start, so the caller logs last to include teardown.
void ScriptRun::logExec(SysClock::time_point start, const base::Error& err) const {
  auto entry = !err.ok() ? cfg_.Logger->Err() : cfg_.Logger->Inf();
  entry.Svc("scripting")
      .Fn("execOne")
      .Str("scriptId", currentScriptID_)
      .Str("scriptName", currentScriptName_);
  if (!err.ok()) entry.Error(err);
  entry.Latsh(start).Write();
}

void ScriptRun::logFuncCB(scribbet::Severity severity, std::string_view svc, std::string_view op,
                          std::string_view step, const base::Error& err, kavel::Time start,
                          int64_t bytes_read, int64_t bytes_written,
                          std::span<const kavel::LogKV> kvs) const {
  auto entry = cfg_.Logger->Sev(severity);
  entry.Svc("scripting")
      .Str("originator", svc)
      .Fn(op)
      .Tag(step)
      .Str("scriptId", currentScriptID_)
      .Str("scriptName", currentScriptName_);
  if (!err.ok()) entry.Error(err);
  entry.Latsh(start);
  // Zero byte counts are left out of the entry, so a missing field means nothing was counted.
  if (bytes_read > 0) entry.Num("bytesRecv", bytes_read);
  if (bytes_written > 0) entry.Num("bytesSent", bytes_written);
  for (const kavel::LogKV& kv : kvs) {
    std::visit([&](const auto& v) { entry.Any(kv.Key, v); }, kv.Value);
  }
  entry.Write();
}

// The callback owns a share of the run, so a client that keeps it can log after execOne has
// returned. The run must itself be held by a shared_ptr, or shared_from_this throws.
kavel::LogCB ScriptRun::LogCallback() {
  auto self = shared_from_this();
  return [self](scribbet::Severity severity, std::string_view svc, std::string_view op, std::string_view step,
                const base::Error& err, kavel::Time start, int64_t bytes_read, int64_t bytes_written,
                std::span<const kavel::LogKV> kvs) {
    self->logFuncCB(severity, svc, op, step, err, start, bytes_read, bytes_written, kvs);
  };
}

// Exit(0) leaves result untouched: it stays ok if nothing failed before, and keeps an earlier
// error if there was one. Exit(3) replaces it with "script called Exit(3)", and any other abort
// with its wrapped cause.
void ScriptRun::recover(const HostAbort::Value& value, base::Error& result) const {
  if (const auto* exit = std::get_if<ScriptExitSignal>(&value)) {
    if (exit->code == 0) return;
    result = base::Errorf("script called Exit({})", exit->code);
    logError("Exit", result.message());
    return;
  }
  const base::Error& cause = std::get<base::Error>(value);
  result = base::Error::Wrap(cause, "scripting engine recovered from: ");
  logDebug("recover", result.message());
}

base::Status ScriptRun::execOne(const base::ContextPtr& ctx) {
  // Set before anything can fail, because every log entry of the run reads the id and name.
  currentScriptID_ = cfg_.Script.ID;
  currentScriptName_ = cfg_.Script.Name;
  currentUsername_ = cfg_.CurrentUser;
  const SysClock::time_point start = SysClock::now();

  // A zero or negative timeout counts as none and becomes kNoTimeout, so the context below still
  // has a deadline.
  const std::chrono::nanoseconds timeout =
      cfg_.Script.Timeout.count() <= 0 ? std::chrono::nanoseconds(kNoTimeout) : cfg_.Script.Timeout;
  // The cast drops fractions: a timeout of 1500 ms is shown to scripts as 1.
  timeoutSeconds_ = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();

  base::Error result;
  auto made = Runtime::New();
  if (!made) {
    result = made.error();
    // The run ends here before the start hook is called, but still leaves its log entry.
    logExec(start, result);
    return base::Fail(result);
  }
  std::unique_ptr<Runtime> rt = std::move(*made);

  if (cfg_.OnScriptStarted) cfg_.OnScriptStarted();
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  runCtx_ = run_ctx;
  // A child of the run's context: it ends with the run, and also on Halt, whose callback cancels
  // only this one and leaves run_ctx as it is.
  auto [wait_ctx, end_waits] = base::Context::WithCancel(run_ctx);
  waitCtx_ = wait_ctx;
  uint64_t on_halt = cfg_.Halt ? cfg_.Halt->OnDone([end_waits] { end_waits(); }) : 0;

  // Interrupts the interpreter when the run's context ends first, on the thread that ends it.
  // The callback may still be running when the run returns: it touches the runtime only under
  // the watch's lock and before the run-finished mark.
  auto watch = std::make_shared<WatchState>();
  Runtime* raw = rt.get();
  uint64_t on_done = run_ctx->OnDone([watch, raw] {
    std::lock_guard lock(watch->mu);
    if (watch->finished) return;
    // Marked before the interrupt, so that once the interpreter stops, RunInLoop already sees why.
    watch->interrupted.exchange(1);
    raw->Interrupt();
  });

  try {
    result = RunInLoop(*rt, *watch);
  } catch (const std::exception& e) {
    // Host code (an extension, a hook) failed outside any script function.
    recover(base::Error(e.what()), result);
  } catch (...) {
    recover(base::Error("unknown host failure"), result);
  }

  // In this order: the run-finished mark (no interrupt after it), the run's context, the loop.
  {
    // Taking the lock waits out a callback that is just interrupting; one that comes later sees
    // the mark and leaves the runtime alone. Only then may the runtime be destroyed.
    std::lock_guard lock(watch->mu);
    watch->finished = true;
  }
  run_ctx->Unregister(on_done);
  if (cfg_.Halt) cfg_.Halt->Unregister(on_halt);
  cancel();
  children_->EndAll();
  // Destroyed while the run is still alive, since the installed functions refer to it.
  rt.reset();
  logExec(start, result);
  if (!result.ok()) return base::Fail(result);
  return base::Ok();
}

base::Error ScriptRun::RunInLoop(Runtime& rt, const WatchState& watch) {
  // What an interrupted run ends with: the timeout's text, or the reason of a caller that
  // ended the run for one of its own (an administrator's halt).
  auto timed_out_error = [this] {
    // Only a reason other than plain cancellation or the deadline is passed on; a caller that
    // merely cancels gets the timeout text too.
    const base::Error why = runCtx_->Err();
    if (!why.ok() && !why.Is(base::Canceled) && !why.Is(base::DeadlineExceeded)) return why;
    return base::Error(std::string(kTimedOutMessage));
  };
  if (cfg_.GetModuleRegistry) {
    auto registry = cfg_.GetModuleRegistry();
    if (registry && *registry) rt.EnableModuleRegistry(*registry);
  }
  // The families come before the extensions, so an extension finds their globals already in place.
  initScriptEngine(rt);
  for (const ExtensionFn& ext : cfg_.Extensions) {
    if (ext) ext(rt);
  }

  base::Error result;
  EvalResult top = rt.Evaluate(cfg_.Script.Source, cfg_.Script.ID);
  switch (top.outcome) {
    case Outcome::kOk:
      break;
    case Outcome::kException:
      // An exception after the interrupt mark is taken as its consequence, such as a host call
      // failing because the context ended, and is reported as the timeout.
      result = watch.interrupted.load() == 1 ? timed_out_error() : top.error;
      break;
    case Outcome::kInterrupted:
      result = timed_out_error();
      break;
    case Outcome::kAborted:
      if (auto abort = rt.TakeAbort()) recover(*abort, result);
      break;
  }
  // Jobs queued by the top-level code run even after it failed; none after an interruption
  // or once the run is out of memory.
  if (watch.interrupted.load() == 1) return timed_out_error();
  // The abort taken above has already put the out of memory error in result.
  if (rt.OutOfMemory()) return result;
  EvalResult loop = rt.RunLoop();
  if (loop.outcome == Outcome::kInterrupted) return timed_out_error();
  // An abort in the loop overrides the top-level error: after an uncaught throw, a timer calling
  // Exit(2) makes the result "script called Exit(2)", while Exit(0) keeps the exception.
  if (loop.outcome == Outcome::kAborted) {
    if (auto abort = rt.TakeAbort()) recover(*abort, result);
  }
  return result;
}

void ScriptRun::initScriptEngine(Runtime& rt) {
  // Must precede the installers and the script, which can read the deadline through
  // ExecutionTimeLeft.
  deadline_ = SysClock::now() + std::chrono::seconds(timeoutSeconds_);
  for (FamilyInstaller install : cfg_.Families) install(rt, *this);
}

// The functions hold the run by reference and read it at each call, so the run must outlive the
// runtime.
void InstallRunInfo(Runtime& rt, ScriptRun& run) {
  rt.SetGlobal("ScriptID", HostValue::Function([&run](Args&) { return HostValue(run.currentScriptID()); }));
  rt.SetGlobal("ScriptName",
               HostValue::Function([&run](Args&) { return HostValue(run.currentScriptName()); }));
  rt.SetGlobal("ExecutionTimeout",
               HostValue::Function([&run](Args&) { return HostValue(run.timeoutSeconds()); }));
  // Computed anew at each call; it turns negative once the deadline has passed.
  rt.SetGlobal("ExecutionTimeLeft", HostValue::Function([&run](Args&) {
                 return HostValue(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(run.deadline() - SysClock::now()));
               }));
}

void InstallLog(Runtime& rt, ScriptRun& run) {
  // The returned function captures the run itself, not this helper, so it stays valid after
  // InstallLog returns.
  auto at = [&run](scribbet::Severity severity) {
    return HostValue::Function([&run, severity](Args& a) {
      run.LogAt(severity, "Log", a.Text(0));
      return HostValue(true);
    });
  };
  // Log is both callable and a holder of functions: Log(x) writes at info level, just as
  // Log.Info(x) does, and Log.Error(x) picks its own level.
  HostFunction log{[&run](Args& a) {
                     run.LogAt(scribbet::SeverityInfo, "Log", a.Text(0));
                     return HostValue(true);
                   },
                   std::make_shared<const HostRecord>(HostRecord{{"Trace", at(scribbet::SeverityTrace)},
                                                                 {"Debug", at(scribbet::SeverityDebug)},
                                                                 {"Info", at(scribbet::SeverityInfo)},
                                                                 {"Warn", at(scribbet::SeverityWarn)},
                                                                 {"Error", at(scribbet::SeverityError)}}),
                   false};
  rt.SetGlobal("Log", HostValue(std::move(log)));
}

void InstallSecrets(Runtime& rt, ScriptRun& run) {
  rt.SetGlobal("GetSecret", HostValue::Function([&run](Args& a) {
                 std::string name = a.Text(0);
                 // A missing provider becomes a failed result, so it takes the same path as a
                 // lookup that fails.
                 auto value = run.cfg().GetSecret ? run.cfg().GetSecret(name)
                                                  : base::Result<std::string>(base::Fail(
                                                        base::Error("secret provider not configured")));
                 if (!value) {
                   // The script gets an empty string instead of an exception; the reason goes only
                   // to the log.
                   run.logError("GetSecret", value.error().message());
                   return HostValue("");
                 }
                 return HostValue(std::move(*value));
               }));
}

}  // namespace skrivo::engine
