// Test fixture: an engine whose logger keeps every JSON line for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scribbet/logger.h"
#include "skrivo/engine.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"
#include "skrivo/testing/line_capture.h"

namespace skrivo::testing {

// A generic host abort for tests (Exit is the engine's own).
inline void InstallTestAborts(Runtime& rt) {
  rt.SetGlobal("HostAbortWith", HostValue::Function([](Args& a) -> HostValue { throw HostAbort(a.Text(0)); }));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<LineCapture>();
    auto logger = NewCaptureLogger(capture_);
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    logger_ = *logger;
    engine_ = NewSkrivoEngine(logger_);
    engine_.AddExtension(InstallTestAborts);
  }
  void TearDown() override {
    if (logger_) logger_->Close();
  }

  base::Status Run(std::string_view source, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
                   base::ContextPtr ctx = base::Background()) {
    return engine_.Run(ctx, "script-7", "nightly copy", source, timeout);
  }
  static std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }

  std::vector<nlohmann::json> Lines() {
    logger_->Flush();
    return capture_->Lines();
  }
  // The lines whose "fn" is fn.
  std::vector<nlohmann::json> LinesOf(std::string_view fn) {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l.value("fn", "") == fn) out.push_back(l);
    }
    return out;
  }
  // The comments of the lines whose "fn" is fn.
  std::vector<std::string> Comments(std::string_view fn) {
    std::vector<std::string> out;
    for (auto& l : LinesOf(fn)) out.push_back(l.value("comment", ""));
    return out;
  }

  std::shared_ptr<LineCapture> capture_;
  scribbet::LoggerPtr logger_;
  SkrivoEngine engine_;
};

}  // namespace skrivo::testing
