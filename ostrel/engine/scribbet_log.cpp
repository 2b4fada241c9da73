/*
 * Turns each engine log entry into a Scribbet one at the same severity, copying over only the
 * fields that are set before writing it.
 */
#include "ostrel/engine/scribbet_log.h"

namespace ostrel::engine {
namespace {

class ScribbetLog final : public EngineLog {
 public:
  explicit ScribbetLog(scribbet::LoggerPtr logger) : logger_(std::move(logger)) {}

  void Write(const EngineLogEntry& e) override {
    scribbet::LogEntry entry = logger_->Sev(e.severity);
    // A disabled entry ends here, before any field is set on it.
    if (!entry.Enabled()) return;
    entry.Svc(e.service);
    if (!e.fn.empty()) entry.Fn(e.fn);
    if (!e.tag.empty()) entry.Tag(e.tag);
    if (e.error != nullptr) entry.Error(*e.error);
    // The comment is finished text: it must not be read as a format.
    if (!e.comment.empty()) entry.Comment("%s", e.comment);
    entry.Write();
  }

  void Close() override { logger_->Close(); }

 private:
  scribbet::LoggerPtr logger_;
};

}  // namespace

EngineLogPtr NewScribbetLog(scribbet::LoggerPtr logger) {
  // ScribbetLog uses its logger unchecked, so a null one must not reach it.
  if (!logger) return NewDiscardLog();
  return std::make_shared<ScribbetLog>(std::move(logger));
}

}  // namespace ostrel::engine
