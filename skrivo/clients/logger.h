// The logging interface of the remote transfer clients. The script engine implements it: each
// call writes one line of the run's log at that level with `where` as the function name.
#pragma once

#include <string_view>

namespace skrivo::clients {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view where, std::string_view message) = 0;
  virtual void Error(std::string_view where, std::string_view message) = 0;
  virtual void Info(std::string_view where, std::string_view message) = 0;
  virtual void Trace(std::string_view where, std::string_view message) = 0;
  // For settings that switch a safety check off.
  virtual void Warn(std::string_view where, std::string_view message) = 0;
};

// Drops everything; what a client logs to before SetMeta gives it a logger.
class DiscardLogger final : public Logger {
 public:
  void Debug(std::string_view, std::string_view) override {}
  void Error(std::string_view, std::string_view) override {}
  void Info(std::string_view, std::string_view) override {}
  void Trace(std::string_view, std::string_view) override {}
  void Warn(std::string_view, std::string_view) override {}
};

}  // namespace skrivo::clients
