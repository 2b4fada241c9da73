// Miscellaneous script functions (Exit, dates, padding, Sleep, identifiers) and the installer
// of the miscellaneous family.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/api/misc/misc.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/arg_utils.h"

namespace skrivo::api::misc {
namespace {

constexpr int64_t kSlicedFrom = 500;  // shorter sleeps are one wait
constexpr int64_t kSliceMs = 200;
// How often a sleep looks whether its run was stopped or halted while it waits for posted work.
constexpr std::chrono::milliseconds kPostedPoll(20);

// Zero-filled to width with the sign in front (counting toward it); a negative width pads
// with blanks on the right instead.
std::string PadNumber(int64_t n, int64_t width) {
  std::string digits = std::to_string(n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
  std::string sign = n < 0 ? "-" : "";
  if (width < 0) {
    std::string out = sign + digits;
    uint64_t w = 0 - static_cast<uint64_t>(width);
    if (out.size() < w) out.append(w - out.size(), ' ');
    return out;
  }
  size_t used = sign.size() + digits.size();
  size_t zeros = static_cast<uint64_t>(width) > used ? static_cast<size_t>(width) - used : 0;
  return sign + std::string(zeros, '0') + digits;
}

}  // namespace

HostValue Exit(engine::ScriptRun&, Args& a) {
  int code = a.IsNullish(0) ? 0 : static_cast<int>(a.Int(0));
  throw HostAbort(ScriptExitSignal{code});
}

HostValue ToDate(engine::ScriptRun&, Args& a) {
  auto t = asTime(a.Export(0));
  if (!t) {
    throw ScriptError(
        "ToDate: cannot convert this value to a date; pass a Date, a TimeStamp from a listing or stat, or "
        "epoch "
        "milliseconds");
  }
  return TimePoint(std::chrono::floor<std::chrono::milliseconds>(*t));
}

HostValue NumToStrPad(engine::ScriptRun& se, Args& a) {
  int64_t n = a.Int(0);
  int64_t width = a.Int(1);
  local::TraceScope trace(se, "NumToStrPad", fmt::format("number/padding: {}/{}", n, width),
                          fmt::format("number/padding: {}/{} [done]", n, width));
  return PadNumber(n, width);
}

HostValue Sleep(engine::ScriptRun& se, Args& a) {
  int64_t ms = a.Int(0);
  if (ms <= 0) return false;
  local::TraceScope trace(se, "Sleep", fmt::format("sleeping for {} milliseconds", ms),
                          "sleep func exit [done]");
  // The sleep ends with the run (time-out, cancellation) and on a halt request.
  const base::ContextPtr& ctx = se.WaitContext();
  // Waits for d, carrying out what other threads posted to the run meanwhile (watcher
  // events); true when the context ended first.
  auto wait = [&](std::chrono::milliseconds d) {
    a.runtime().WaitRunningPosted(std::chrono::steady_clock::now() + d, [&] { return ctx->Done(); }, kPostedPoll);
    return ctx->Done();
  };
  auto cut_short = [&] {
    se.logDebug("Sleep", "task terminated, forcefully exiting sleep cycle");
    local::InterruptIfRunEnded(se, a);
  };
  if (ms < kSlicedFrom) {
    if (wait(std::chrono::milliseconds(ms))) cut_short();
    return true;
  }
  const int64_t slices = ms / kSliceMs;
  const auto slice = std::chrono::milliseconds(ms / slices);
  for (int64_t i = 0; i < slices; ++i) {
    bool ended = wait(slice);
    if (ended || std::chrono::system_clock::now() > se.deadline()) {
      cut_short();
      break;
    }
  }
  return true;
}

HostValue ShortUID(engine::ScriptRun& se, Args&) {
  local::TraceScope trace(se, "ShortUID", "generating short UUID", "generating short UUID [done]");
  return local::shortUID();
}

HostValue LongUID(engine::ScriptRun& se, Args&) {
  local::TraceScope trace(se, "LongUID", "generating long UUID", "generating long UUID [done]");
  return local::shortUID() + local::shortUID();
}

HostValue UUIDv4(engine::ScriptRun& se, Args&) {
  local::TraceScope trace(se, "UUIDv4", "generating UUID v4", "generating UUID v4 [done]");
  return local::NewUUIDv4();
}

void InstallMiscellaneousFuncs(Runtime& rt, engine::ScriptRun& run) {
  static constexpr local::NamedFn kFns[] = {
      {"Exit", Exit},         {"ToDate", ToDate},   {"NumToStrPad", NumToStrPad}, {"Sleep", Sleep},
      {"ShortUID", ShortUID}, {"LongUID", LongUID}, {"UUIDv4", UUIDv4},
  };
  local::InstallFunctions(run, rt, kFns);
}

}  // namespace skrivo::api::misc
