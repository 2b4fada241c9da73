// A log writer that keeps every JSON line for a test to read, and a job logger over it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "scribbet/logger.h"

namespace skrivo::testing {

class LineCapture : public scribbet::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return base::Ok();
  }
  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start < text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      if (end > start) out.push_back(nlohmann::json::parse(text_.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A job logger at trace level that writes every line into capture.
inline base::Result<scribbet::LoggerPtr> NewCaptureLogger(const std::shared_ptr<LineCapture>& capture) {
  return scribbet::New(
      "movrit-job", {scribbet::OptDestination(scribbet::DstCustomWriterRaw), scribbet::OptIOWriter(capture),
                     scribbet::OptSeverity(scribbet::SeverityTrace)});
}

}  // namespace skrivo::testing
