// The live document count of every collection: a concurrent table of atomic counters, loaded
// from the "cc" keys at open and stored back at close and after full recounts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::db::docs {

class CollCounters {
 public:
  using Counter = std::shared_ptr<std::atomic<int64_t>>;

  // The collection's counter, made at 0 when missing; racing callers get the same object.
  Counter Get(std::string_view name);
  void Inc(std::string_view name, int64_t n);
  // Subtracts n; a result below 0 becomes 0.
  void Dec(std::string_view name, int64_t n);
  void Set(std::string_view name, int64_t n);
  // The value, 0 when the name has no entry (no entry is made).
  int64_t Value(std::string_view name) const;
  bool Exists(std::string_view name) const;
  std::map<std::string, int64_t> GetMap() const;
  void Delete(std::string_view name);
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Counter> m_;
};

}  // namespace ostrel::db::docs
