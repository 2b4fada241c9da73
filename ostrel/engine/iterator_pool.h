// Store iterators kept for reuse. Making an iterator and its first seek into a table file cost
// more than a short index scan itself, and queries open one per scanned window.
//
// An idle iterator pins the store's memtables and table files as of its last use, so the pool
// is small, forgets iterators idle for more than a second, and is emptied whenever a flush or a
// compaction ends (the pinned files are then obsolete). A reused iterator is refreshed to the
// latest state of the store before it is handed out, so it reads what a new one would.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/listener.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::engine::internal {

class IteratorPool {
 public:
  // An iterator over [lower, upper) (an empty bound is open). Its read options point at the
  // entry's own bounds, which a reuse replaces before it seeks.
  struct Entry {
    std::string lower, upper;
    rocksdb::Slice lower_slice, upper_slice;
    bool has_lower = false, has_upper = false;  // fixed when the iterator was made
    std::unique_ptr<rocksdb::Iterator> it;
    std::chrono::steady_clock::time_point idle_since;
  };

  // An iterator of the latest store state over [lower, upper): a refreshed idle one of the
  // same bound kinds when there is one, else a new one.
  std::unique_ptr<Entry> Take(rocksdb::DB* db, std::string_view lower, std::string_view upper);
  // Keeps e for reuse, or drops it when the pool is full or e failed.
  void Return(std::unique_ptr<Entry> e);
  // Drops every idle iterator (before the store closes, and after flushes and compactions).
  void Clear();

  // A listener that empties the pool after each flush and compaction.
  static std::shared_ptr<rocksdb::EventListener> ClearingListener(std::weak_ptr<IteratorPool> pool);

 private:
  static constexpr size_t kMaxIdle = 16;
  static constexpr std::chrono::seconds kMaxIdleTime{1};
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> idle_;
};

}  // namespace ostrel::engine::internal
