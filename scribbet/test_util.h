// Shared helpers of the scribbet tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "scribbet/logger.h"

namespace scribbet::testutil {

// Collects everything written to it.
class CaptureWriter final : public Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return base::Ok();
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string t = Text();
    size_t start = 0;
    while (start < t.size()) {
      size_t lf = t.find('\n', start);
      if (lf == std::string::npos) lf = t.size();
      out.push_back(t.substr(start, lf - start));
      start = lf + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A clock tests move by hand.
class FakeClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit FakeClock(TimePoint t) : ns_(t.time_since_epoch().count()) {}
  TimePoint Now() const { return TimePoint(TimePoint::duration(ns_.load())); }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<TimePoint::duration::rep> ns_;
};

// 2025-03-04 17:05:09.042 UTC
inline std::chrono::system_clock::time_point RefTime() {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 4} + hours{17} + minutes{5} + seconds{9} + milliseconds{42};
}

using TempDir = base::testing::TempDir;

// Regular files of a directory (links left out), sorted by name.
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (!e.is_symlink()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Threads of this process now.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until at most n threads are left or patience runs out; returns the count then.
inline size_t ThreadCountOnceAtMost(size_t n, std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (ThreadCount() > n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount();
}

}  // namespace scribbet::testutil
