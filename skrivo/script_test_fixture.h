// Test fixture: scripts run through one run's state (engine::ScriptRun::execOne) with a logger that
// keeps every JSON line, a fresh temporary folder, and a global Out(text) that hands a value
// back to the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/processes.h"
#include "kavel/localfs/test_util.h"
#include "scribbet/logger.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/families.h"
#include "skrivo/testing/line_capture.h"

namespace skrivo::testing {

// Runs a shell command line of the test's own; its exit code and output.
inline std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

using base::testing::ReadWholeFile;
using base::testing::WriteWholeFile;

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<LineCapture>();
    auto logger = NewCaptureLogger(capture_);
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    logger_ = *logger;
    dir_ = tmp_.path();
  }
  void TearDown() override {
    if (logger_) logger_->Close();
  }

  // Runs source as one script; the run's error, or none.
  base::Status Run(const std::string& source, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
                   base::ContextPtr ctx = base::Background()) {
    RunConfig cfg;
    cfg.Logger = logger_;
    cfg.Script = {"script-22", "local api", source, timeout};
    const auto families = StandardFamilies();
    cfg.Families.assign(families.begin(), families.end());
    if (configure_) configure_(cfg);
    cfg.Extensions.push_back([this](Runtime& rt) {
      rt.SetGlobal("Out", HostValue::Function([this](Args& a) {
                     std::lock_guard lock(out_mu_);
                     out_.push_back(a.Text(0));
                     return HostValue();
                   }));
    });
    auto run = std::make_shared<engine::ScriptRun>(std::move(cfg));
    return run->execOne(ctx);
  }
  // The value of a script expression, through JSON.stringify (undefined gives null).
  nlohmann::json Eval(const std::string& expr) {
    {
      std::lock_guard lock(out_mu_);
      out_.clear();
    }
    base::Status st = Run("var __v = (" + expr + "); Out(__v === undefined ? 'null' : JSON.stringify(__v));");
    EXPECT_TRUE(st.has_value()) << expr << ": " << st.error().message();
    std::lock_guard lock(out_mu_);
    if (out_.empty()) return nlohmann::json("<no result>");
    return nlohmann::json::parse(out_.back());
  }
  std::vector<std::string> Outs() {
    std::lock_guard lock(out_mu_);
    return out_;
  }

  std::vector<nlohmann::json> Lines() {
    logger_->Flush();
    return capture_->Lines();
  }
  void ClearLines() {
    logger_->Flush();
    capture_->Clear();
  }
  // The comments of the lines of fn at a level ("" any level).
  std::vector<std::string> Comments(std::string_view fn, std::string_view level = "") {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.value("fn", "") == fn && (level.empty() || l.value("level", "") == level))
        out.push_back(l.value("comment", ""));
    }
    return out;
  }
  // Quotes a path for script source.
  static std::string Q(const std::string& s) { return nlohmann::json(s).dump(); }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  // Adjusts each run's configuration (hooks) before the run.
  std::function<void(RunConfig&)> configure_;
  kavel::localfs::testing::TempDir tmp_;
  std::string dir_;
  std::shared_ptr<LineCapture> capture_;
  scribbet::LoggerPtr logger_;
  std::mutex out_mu_;
  std::vector<std::string> out_;
};

}  // namespace skrivo::testing
