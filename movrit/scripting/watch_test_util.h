// Test support of the watchers: a script run on a thread of its own, with the job, watcher
// and helper globals, whose notes the test waits for while it changes files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/testing/temp_dir.h"
#include "movrit/scripting/halt.h"
#include "movrit/scripting/job_extension.h"
#include "skrivo/engine.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace movrit::scripting::testing {

using namespace std::chrono_literals;

using base::testing::TempDir;

// The halt registry of the watcher tests' jobs (each test uses job ids of its own).
inline HaltRegistry& WatchHalts() {
  static HaltRegistry* halts = new HaltRegistry();
  return *halts;
}

// One script run on its own thread. The script gets note(text), which the test reads back, and
// ready(), which tells the test that the script has set its watcher up; it ends when the test
// halts the job (WaitForHaltSignal), when it times out, or by itself.
class ScriptThread {
 public:
  // prefix is cut from the front of every note (a test folder, so notes are short).
  ScriptThread(std::string job_id, std::string prefix)
      : job_id_(std::move(job_id)), prefix_(std::move(prefix)) {}
  ~ScriptThread() { Join(); }

  void Start(skrivo::SkrivoEngine engine, std::string source, std::chrono::nanoseconds timeout = 0ns) {
    engine.AddExtension([this](skrivo::Runtime& rt) { Install(rt); });
    thread_ = std::thread([this, engine = std::move(engine), source = std::move(source), timeout] {
      base::Status st = engine.Run(base::Context::Background(), job_id_, "watch test", source, timeout);
      std::lock_guard lock(mu_);
      result_ = st;
      ended_ = true;
      cv_.notify_all();
    });
  }

  // True when the script called ready() within the time allowed.
  bool WaitReady(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return ready_ || ended_; }) && ready_;
  }
  // The notes once there are at least n, or those there are after limit.
  std::vector<std::string> WaitNotes(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return notes_.size() >= n; });
    return notes_;
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Waits until the run has ended by itself, up to limit.
  bool WaitEnded(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return ended_; });
  }
  // Halts the job, waits for the run and returns its result.
  base::Status Finish() {
    Join();
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  void Join() {
    if (!thread_.joinable()) return;
    WatchHalts().RequestHalt(job_id_);
    thread_.join();
    WatchHalts().ClearHalt(job_id_);
  }

  void Install(skrivo::Runtime& rt) {
    using skrivo::Args;
    using skrivo::HostValue;
    rt.SetGlobal("note", HostValue::Function([this](Args& a) {
                   std::string text = a.Text(0);
                   for (size_t at; (at = text.find(prefix_)) != std::string::npos && !prefix_.empty();)
                     text.erase(at, prefix_.size());
                   std::lock_guard lock(mu_);
                   notes_.push_back(std::move(text));
                   cv_.notify_all();
                   return HostValue();
                 }));
    rt.SetGlobal("ready", HostValue::Function([this](Args&) {
                   std::lock_guard lock(mu_);
                   ready_ = true;
                   cv_.notify_all();
                   return HostValue();
                 }));
  }

  const std::string job_id_;
  const std::string prefix_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
  bool ready_ = false;
  bool ended_ = false;
  base::Status result_ = base::Ok();
};

// An engine with the job extension and the given watcher extensions.
inline skrivo::SkrivoEngine WatchEngine(std::string_view job_id,
                                        std::vector<skrivo::ExtensionFn> extensions) {
  skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(scribbet::NewDiscard());
  engine.AddExtension(JobExtension(WatchHalts(), job_id, {}));
  for (auto& e : extensions) engine.AddExtension(std::move(e));
  return engine;
}

// A script value of a text, for building sources.
inline std::string Js(std::string_view text) {
  return base::QuoteText(text);
}

}  // namespace movrit::scripting::testing
