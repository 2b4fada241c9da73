// The engine's logging seam: the few things the storage engine writes to the program's logger.
//
// Entries carry the service "ostreldb-engine", a function name, a tag naming the step and, for
// failures, the error. The program's structured logger is plugged in through one adapter that
// implements EngineLog; tests use a recording one.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "scribbet/severity.h"

namespace ostrel::engine {

inline constexpr std::string_view kEngineService = "ostreldb-engine";

// One entry as the engine hands it over. The views are valid only during Write.
struct EngineLogEntry {
  scribbet::Severity severity = scribbet::SeverityInfo;
  std::string_view service = kEngineService;
  std::string_view fn;
  std::string_view tag;
  const base::Error* error = nullptr;  // absent for entries that report no failure
  std::string_view comment;
};

class EngineLog {
 public:
  virtual ~EngineLog() = default;
  // Emits one entry; reports no failure.
  virtual void Write(const EngineLogEntry& entry) = 0;
  // Releases the destination; the engine calls it only for a logger it made itself.
  virtual void Close() {}
};

using EngineLogPtr = std::shared_ptr<EngineLog>;

// A logger that writes nowhere; closing it is harmless.
EngineLogPtr NewDiscardLog();

}  // namespace ostrel::engine
