// Scribbet: the structured logger every component writes through. A Logger turns entries
// into JSON lines and hands them to an output chain (console text, rotating files, a single
// file or a caller's writer) behind a queue served by one writer thread.
//
//   ASSIGN_OR_RETURN(scribbet::LoggerPtr log, scribbet::New("tarvoline-movrit", {
//       scribbet::OptDestination(scribbet::DstFile),
//       scribbet::OptSeverity(scribbet::SeverityTrace),
//       scribbet::OptFileOptions({.LogDir = dir, .MaxFilesToKeep = 10})}));
//   log->Inf().Svc("jobs").Fn("runScript").Comment("started %d jobs", n).Write();
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scribbet/log_entry.h"
#include "scribbet/options.h"
#include "scribbet/severity.h"

namespace scribbet {

class Logger {
 public:
  virtual ~Logger() = default;

  // Flushes and closes the output chain. Afterwards entries are accepted but discarded,
  // until Reconfigure succeeds. A destination that takes no line for 3 seconds is
  // abandoned and its queued lines are dropped.
  virtual void Close() = 0;
  virtual LogEntry Dbg() = 0;
  virtual LogEntry Err() = 0;
  // Returns once every line written before the call has reached the destination (or the
  // destination stalled for 3 seconds). The logger stays open.
  virtual void Flush() = 0;
  virtual LogEntry Inf() = 0;
  // Applies the options over the current settings and swaps in a fresh output chain. On
  // error nothing changes. Caller-supplied writers must be given again on every call.
  virtual base::Status Reconfigure(std::vector<LoggerOption> options) = 0;
  virtual LogEntry Sev(Severity severity) = 0;
  virtual LogEntry Trc() = 0;
  virtual LogEntry Wrn() = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger named after name (letters, digits, '-', '.', '_' kept; "log" when nothing is
// left), at severity info on standard error unless the options say otherwise.
base::Result<LoggerPtr> New(std::string_view name, std::vector<LoggerOption> options = {});

// A logger that renders nothing anywhere; never fails.
LoggerPtr NewDiscard();

}  // namespace scribbet
