// Script functions that start programs: Run, RunAsync and RunCapture.
#include <fmt/format.h>

#include "nakku/utf8.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/api/processes/processes.h"
#include "skrivo/engine/child_process.h"
#include "skrivo/engine/script_run.h"

namespace skrivo::api::processes {
namespace {

// Invalid UTF-8 sequences become replacement characters.
std::string ValidUTF8(std::string_view in) {
  // Copies valid sequences unchanged and writes U+FFFD for each byte at which decoding fails,
  // moving on by one byte so that the loop always ends. The bytes 61 FF 62 become a, U+FFFD, b.
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    size_t len = nakku::DecodeRune(in, i, cp);
    if (len == 0) {
      nakku::AppendRune(out, U'\uFFFD');
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

// Holds up the script until the process has ended, as RunCapture does, whereas RunAsync answers
// once its process has started. All three refuse a line that splits into no arguments.
HostValue Run(engine::ScriptRun& se, Args& a) {
  std::string line = a.Text(0);
  local::TraceScope trace(se, "Run", "running: " + line, "process run function exit [done]");
  auto argv = engine::SplitCommandLine(line);
  if (argv.empty()) {
    se.logError("Run", "failed to run process: no command line specified");
    return false;
  }
  auto child = engine::ChildProcess::Start(argv, false);
  // A failed start becomes a status as well, so it shares the error path of a failed wait.
  base::Status st = child ? (*child)->Wait(se.WaitContext()) : base::Status(base::Fail(child.error()));
  // Asked before st is read, so the end of the run takes precedence over reporting a failed
  // process. A mere halt does not end the run; the script then gets false.
  local::InterruptIfRunEnded(se, a);
  if (!st) {
    se.logError("Run", "failed to run process: " + st.error().message());
    return false;
  }
  se.logDebug("Run", "process successfully run: " + line);
  return true;
}

HostValue RunAsync(engine::ScriptRun& se, Args& a) {
  std::string line = a.Text(0);
  local::TraceScope trace(se, "RunAsync", "async running: " + line, "process async run function exit [done]");
  auto argv = engine::SplitCommandLine(line);
  if (argv.empty()) {
    se.logError("RunAsync", "failed to run async process: no command line specified");
    return false;
  }
  auto child = engine::ChildProcess::Start(argv, false);
  // Only a failed start answers false. How the process ends later reaches the log alone.
  if (!child) {
    se.logError("RunAsync", "failed to run async process: " + child.error().message());
    return false;
  }
  // The waiter runs beside the script; the run's state outlives it (the run ends its children).
  se.children().Adopt(std::move(*child), se.WaitContext(), [&se](const base::Error& err) {
    // May run after RunAsync has returned, so it must not refer to locals such as line.
    se.logDebug("RunAsync", "async process exited with error: " + err.message());
  });
  se.logDebug("RunAsync", "process run async: " + line);
  return true;
}

HostValue RunCapture(engine::ScriptRun& se, Args& a) {
  std::string line = a.Text(0);
  local::TraceScope trace(se, "RunCapture", "running with capture: " + line,
                          "process run-capture function exit [done]");
  auto argv = engine::SplitCommandLine(line);
  if (argv.empty()) {
    se.logError("RunCapture", "failed to run process: no command line specified");
    // Text rather than false, so that a script gets a string whenever this function returns.
    return "";
  }
  std::string output;
  auto child = engine::ChildProcess::Start(argv, true);
  base::Status st =
      child ? (*child)->Wait(se.WaitContext(), &output) : base::Status(base::Fail(child.error()));
  local::InterruptIfRunEnded(se, a);
  // A failed process is not an error here: the script still gets the output collected so far,
  // which is empty if the start failed.
  if (!st) se.logDebug("RunCapture", "process exited with error: " + st.error().message());
  return ValidUTF8(output);
}

void InstallProcessFuncs(Runtime& rt, engine::ScriptRun& run) {
  static constexpr local::NamedFn kFns[] = {{"Run", Run}, {"RunAsync", RunAsync}, {"RunCapture", RunCapture}};
  local::InstallFunctions(run, rt, kFns);
}

}  // namespace skrivo::api::processes
