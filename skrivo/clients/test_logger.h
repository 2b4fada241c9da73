// A client logger for tests that keeps every line as "LEVEL where message".
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "skrivo/clients/logger.h"

namespace skrivo::clients::testing {

// The level methods all funnel into Add, which formats one line and appends it to a single string.
// The mutex guards that string, so code under test may log from several threads while the test
// reads.
class RecordingLogger : public Logger {
 public:
  void Debug(std::string_view w, std::string_view m) override { Add("DEBUG", w, m); }
  void Error(std::string_view w, std::string_view m) override { Add("ERROR", w, m); }
  void Info(std::string_view w, std::string_view m) override { Add("INFO", w, m); }
  void Trace(std::string_view w, std::string_view m) override { Add("TRACE", w, m); }
  void Warn(std::string_view w, std::string_view m) override { Add("WARN", w, m); }

  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Searches a copy of the whole log, so a part can span fields, as "ERROR Download" does. Text()
  // takes the lock itself; taking mu_ here as well would deadlock, because std::mutex is not
  // recursive.
  bool Has(std::string_view line_part) { return Text().find(line_part) != std::string::npos; }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }

 private:
  void Add(std::string_view level, std::string_view w, std::string_view m) {
    std::lock_guard lk(mu_);
    text_ += std::string(level) + " " + std::string(w) + " " + std::string(m) + "\n";
  }
  std::mutex mu_;
  std::string text_;
};

}  // namespace skrivo::clients::testing
