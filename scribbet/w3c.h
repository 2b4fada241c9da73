// W3C extended log lines: the rendering of the rotating-file destination when W3C output is
// switched on. Access-style entries become one record line each; an entry with a message
// becomes a comment line that carries the message and the entry's members.
#pragma once

#include <string>
#include <string_view>

#include "scribbet/options.h"
#include "scribbet/time_text.h"
#include "scribbet/writer.h"

namespace scribbet::detail {

// Control bytes (below 0x20 and 0x7F) escaped as \r \n \t or \xhh; other bytes unchanged.
[[nodiscard]] std::string W3cControlEscape(std::string_view text);
// "-" when empty; else form-encoded ("+" for a space, %XX for other bytes) with slashes kept.
[[nodiscard]] std::string W3cFieldOrDash(std::string_view text);
// "-" when empty; else control-escaped, double quotes doubled, wrapped in double quotes.
[[nodiscard]] std::string W3cString(std::string_view text);

// The four header lines at the top of every W3C file.
[[nodiscard]] std::string W3cHeader(std::string_view log_name, TimePoint now);
// Appends the W3C line (record or comment, ended by CR LF) for one JSON line written at now.
void AppendW3cLine(std::string& out, std::string_view json_line, TimePoint now);

// Renders each JSON line as a W3C line and hands it to out.
class W3cWriter final : public EntryWriter {
 public:
  W3cWriter(EntryWriterPtr out, Clock clock) : out_(std::move(out)), clock_(std::move(clock)) {}
  base::Status WriteEntry(Severity level, std::string_view line) override;
  base::Status Sync() override { return out_->Sync(); }
  base::Status Close() override { return out_->Close(); }
  void Interrupt() override { out_->Interrupt(); }

 private:
  EntryWriterPtr out_;
  Clock clock_;
  std::string text_;
};

}  // namespace scribbet::detail
