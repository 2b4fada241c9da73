// Destination writers of an output chain: console text, raw JSON lines, pairs and the
// process's standard streams.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scribbet/writer.h"

namespace scribbet::detail {

// Writes all of data to fd, going on after short writes and interrupted calls.
base::Status WriteAllFd(int fd, std::string_view data);

// Writes to a file descriptor it does not own (standard output or standard error): closing
// a chain never closes the process's streams.
class BorrowedFdWriter final : public Writer {
 public:
  explicit BorrowedFdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Renders each JSON line as console text:
//   <time> INF > service="x" k="v" \n
// string values keep their JSON quoting; a "stack" member follows on lines of its own.
class ConsoleWriter final : public EntryWriter {
 public:
  ConsoleWriter(WriterPtr out, bool color) : out_(std::move(out)), color_(color) {}
  base::Status WriteEntry(Severity level, std::string_view line) override;

 private:
  WriterPtr out_;
  bool color_;
  std::string text_;
};

// Calls fn with each member of a JSON line written by this library, in line order: the key
// and the value's JSON text. A simple scan serves because the writer is this library.
void ForEachMember(std::string_view line,
                   const std::function<void(const std::string& key, std::string_view value)>& fn);
// The text of a JSON string literal (given with its quotes); anything else is returned as is.
std::string Unquote(std::string_view literal);

// Renders a JSON line as console text into out (appends).
void RenderConsoleText(std::string& out, std::string_view line, bool color);

// Passes the JSON line on unchanged.
class RawWriter final : public EntryWriter {
 public:
  explicit RawWriter(WriterPtr out) : out_(std::move(out)) {}
  base::Status WriteEntry(Severity, std::string_view line) override { return out_->Write(line); }

 private:
  WriterPtr out_;
};

// Takes lines and throws them away.
class DiscardWriter final : public EntryWriter {
 public:
  base::Status WriteEntry(Severity, std::string_view) override { return base::Ok(); }
};

// Writes each line to first, then to second; a failure of one does not stop the other.
class PairWriter final : public EntryWriter {
 public:
  PairWriter(EntryWriterPtr first, EntryWriterPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  base::Status WriteEntry(Severity level, std::string_view line) override;
  base::Status Sync() override;
  base::Status Close() override;
  void Interrupt() override;

 private:
  EntryWriterPtr first_, second_;
};

}  // namespace scribbet::detail
