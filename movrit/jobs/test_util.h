// Test helpers of the job packages: a logger whose JSON lines the test reads back, and whole
// files as text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace movrit::jobs::testing
