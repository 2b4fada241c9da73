// Test helpers of the job packages: a logger whose JSON lines the test reads back, and whole
// files as text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/jobs/job_service.h"
#include "scribbet/logger.h"
#include "skrivo/engine_test_util.h"

namespace movrit::jobs::testing {

using skrivo::testing::LineCapture;

// A trace-level logger writing raw JSON lines into capture.
inline scribbet::LoggerPtr CaptureLogger(const std::shared_ptr<LineCapture>& capture) {
  auto log =
      scribbet::New("svc", {scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                            scribbet::OptIOWriter(capture), scribbet::OptSeverity(scribbet::SeverityTrace)});
  return log ? *log : scribbet::NewDiscard();
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A configuration store in its own temporary folder and a service logger whose lines the
// test reads back.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = cfg::testing::OpenStore();
    ASSERT_TRUE(store_);
    log_ = CaptureLogger(lines_);
  }
  void TearDown() override {
    log_->Close();
    store_.reset();
  }

  std::string SaveScript(const std::string& name, const std::string& code) {
    cfg::Script s{.Name = name, .Code = code};
    auto st = cfg::SaveScript(*store_, s);
    EXPECT_TRUE(st) << st.error().message();
    return s.ID;
  }

  cfg::testing::TempProgramData program_data_;
  std::unique_ptr<cfg::Store> store_;
  JobService jobs_;
  std::shared_ptr<LineCapture> lines_ = std::make_shared<LineCapture>();
  scribbet::LoggerPtr log_;
};

}  // namespace movrit::jobs::testing
