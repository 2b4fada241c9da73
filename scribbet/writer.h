// The writers at the far end of a logger's output chain.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "scribbet/severity.h"

namespace scribbet {

// A plain byte sink supplied by a caller (a raw copy of every line, or a custom destination).
// The logger never closes it: its owner does.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// A destination of the asynchronous writer: takes one finished line at a time, always from
// the one writer task of its chain, so implementations need no locking for that path.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual base::Status WriteEntry(Severity level, std::string_view line) = 0;
  // Pushes out whatever the writer buffered; called by the writer task whenever the queue
  // runs dry and before a flush completes, so buffering never outlives a quiet moment.
  virtual base::Status Sync() { return base::Ok(); }
  // Releases the destination (a file is closed; borrowed streams are left open).
  virtual base::Status Close() { return base::Ok(); }
  // Cuts short a write blocked inside the destination, where the destination can.
  virtual void Interrupt() {}
};
using EntryWriterPtr = std::shared_ptr<EntryWriter>;

}  // namespace scribbet
