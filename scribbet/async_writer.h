// AsyncWriter: the queue at the head of every output chain. Logging threads put finished
// lines; one writer thread, started with the first use, takes all queued lines at once and
// hands them to the destination one by one, in the order the queue received them.
// A put returns as soon as its line is queued; when channel_size lines wait to be taken it
// waits for the writer (or fails at once with discard_on_full). With capacity 0 a put
// returns when the writer thread takes the line.
//
// It also gives the logger its end-of-life operations, which return even when the
// destination is stuck: a destination that takes no item during a whole interval counts as
// stalled and is abandoned (its queued lines are dropped and counted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "scribbet/severity.h"
#include "scribbet/writer.h"

namespace scribbet {

extern const base::Error ErrAsyncWriterClosed;  // "scribbet: async writer is closed"
extern const base::Error ErrAsyncWriterFull;    // "async writer is full"

class AsyncWriter {
 public:
  // With on_caller, each put hands its line to the destination itself, under the writer's
  // lock, and no thread is ever started: flushes and closes act at once and never give up.
  explicit AsyncWriter(EntryWriterPtr writer, size_t channel_size = 0, bool discard_on_full = false,
                       bool on_caller = false);
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  // Retires a writer its owner did not close; threads still blocked in the destination are
  // handed to the reaper.
  ~AsyncWriter();

  // Puts a line at its level; returns the line's length.
  base::Result<size_t> WriteEntry(Severity level, std::string_view line);
  // Puts bytes as a line at level info.
  base::Result<size_t> Write(std::string_view data);
  // Waits until every line put before the call has been handled; at once after Close.
  base::Status Flush();
  // Stops taking lines, waits for the writer thread to drain the queue and closes the
  // destination. Runs once; every call returns the first result.
  base::Status Close();

  // Flush that gives up (false) when the destination stalls for a whole interval.
  bool FlushUnlessStalled(std::chrono::nanoseconds interval);
  // From now on lines are counted as dropped instead of written; interrupts the destination.
  void Abandon();
  // Closes in a task of its own and watches it; abandons at once when flushed is false,
  // abandons on the first stall, stops waiting on the second. Returns the dropped count.
  uint64_t CloseWatched(std::chrono::nanoseconds interval, bool flushed);
  // FlushUnlessStalled, then CloseWatched with its result.
  uint64_t Retire(std::chrono::nanoseconds interval);

  bool Started() const;
  // Lines put so far, taken or still queued.
  uint64_t Enqueued() const;
  uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace scribbet
