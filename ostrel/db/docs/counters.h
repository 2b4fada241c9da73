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

#include "base/error.h"
#include "ostrel/types.h"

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

// A count of live documents past skip, at most limit of them, fed a collection's stored values in
// order.
class BoundedCount {
 public:
  // Fails unless skip >= 0 and limit > 0.
  [[nodiscard]] static base::Result<BoundedCount> Start(int64_t skip, int64_t limit);
  // Takes the next stored value; false once the walk may stop (the count is then partial).
  bool Take(std::string_view stored);
  const CountBoundedResult& result() const { return r_; }

 private:
  BoundedCount(int64_t skip, int64_t limit) : skip_(skip), limit_(limit) {}
  int64_t skip_;
  int64_t limit_;
  int64_t seen_ = 0;
  CountBoundedResult r_;
};

}  // namespace ostrel::db::docs
