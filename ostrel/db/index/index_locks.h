// In-process locks over unique index values, and the set of indexes still being built.
//
// The unique test of a write sees the committed store and the write's own batch only, so two
// writers of different documents with one unique value could both pass it and both commit. A
// writer therefore locks each unique value it is about to write and keeps the locks until its
// batch is committed or dropped; the next writer of that value then sees the committed entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::db::index {

class UniqueValueLocks;

// Locks held by one writer; released when the set goes away (after the commit).
class UniqueLockSet {
 public:
  UniqueLockSet() = default;
  UniqueLockSet(UniqueLockSet&& o) noexcept : owner_(o.owner_), held_(std::move(o.held_)) { o.held_.clear(); }
  UniqueLockSet& operator=(UniqueLockSet&& o) noexcept;
  UniqueLockSet(const UniqueLockSet&) = delete;
  UniqueLockSet& operator=(const UniqueLockSet&) = delete;
  ~UniqueLockSet() { Release(); }
  void Release();
  bool empty() const { return held_.empty(); }

 private:
  friend class UniqueValueLocks;
  UniqueValueLocks* owner_ = nullptr;
  std::vector<size_t> held_;  // stripe numbers, ascending
};

class UniqueValueLocks {
 public:
  explicit UniqueValueLocks(size_t stripes = 1024, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Locks the stripes of keys (in ascending order, skipping those the set already holds) into
  // set. A wait longer than the bound fails and leaves set as it was.
  base::Status Lock(const std::vector<std::string>& keys, UniqueLockSet& set);

 private:
  friend class UniqueLockSet;
  struct Stripe {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };
  bool TryLockFor(size_t s, std::chrono::milliseconds wait);
  void Unlock(size_t s);
  std::unique_ptr<Stripe[]> stripes_;
  size_t count_;
  std::chrono::milliseconds wait_;
};

// Names (collection ␟ index) of indexes whose entries are being built: writes keep them up to
// date, queries do not use them yet.
class IndexBuildTracker {
 public:
  void Begin(std::string_view coll, std::string_view name);
  void End(std::string_view coll, std::string_view name);
  bool Building(std::string_view coll, std::string_view name) const;

 private:
  static std::string Key(std::string_view coll, std::string_view name);
  mutable std::mutex mu_;
  std::multiset<std::string, std::less<>> building_;
};

// What every registry of one database shares.
struct IndexEnv {
  std::shared_ptr<UniqueValueLocks> unique_locks = std::make_shared<UniqueValueLocks>();
  std::shared_ptr<IndexBuildTracker> building = std::make_shared<IndexBuildTracker>();
};

}  // namespace ostrel::db::index
