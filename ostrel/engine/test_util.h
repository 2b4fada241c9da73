// Helpers shared by the engine's tests: a recording logger and access to an engine's internals.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "ostrel/engine/core.h"
#include "ostrel/engine/engine.h"

namespace ostrel::engine {

// The reference is to the engine's own object, not a copy, so a change made through it reaches the
// engine.
struct EngineTestPeer {
  static internal::Core& core(CelerantEngine& e) { return *e.core_; }
};

using base::testing::TempDir;

// Owns its strings, so an entry outlives the views and the error it was logged from; error is
// empty when none was given.
struct LoggedEntry {
  scribbet::Severity severity;
  std::string fn, tag, error, comment;
};

class RecordingLog final : public EngineLog {
 public:
  void Write(const EngineLogEntry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back({e.severity, std::string(e.fn), std::string(e.tag), e.error ? e.error->message() : "",
                        std::string(e.comment)});
  }
  void Close() override { closed = true; }
  // Copies under the lock, so a test can walk the result while other threads keep logging.
  std::vector<LoggedEntry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool Has(std::string_view fn, std::string_view tag) {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.fn == fn && e.tag == tag) return true;
    }
    return false;
  }
  bool closed = false;

 private:
  std::mutex mu_;
  std::vector<LoggedEntry> entries_;
};

// Keys and values of a walk, copied.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The callback holds out by reference, so out must outlive it. Pairs are appended: a second walk
// into the same out adds to the first one's.
inline IterateFn Collect(Pairs& out) {
  return [&out](std::string_view k, std::string_view v) -> base::Result<bool> {
    out.emplace_back(std::string(k), std::string(v));
    return true;
  };
}

// Keeps walk order and duplicates: pairs (b, 1), (a, 2) give b, a.
inline std::vector<std::string> Keys(const Pairs& p) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.push_back(k);
  return keys;
}

}  // namespace ostrel::engine
