// The lock hub of one database: a reader/writer lock per collection and a fixed array of
// document stripes, taken through lock handles in one global order (collections by ascending
// name before stripes by ascending index), with every wait bounded by a context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::db {

inline constexpr uint32_t kDefaultDocumentLockStripes = 16384;

// A reader/writer lock whose waits end when a context ends. Waiting writers hold off new
// readers, so a collection drop is not starved by a stream of writers.
class alignas(64) CtxRWLock {
 public:
  bool TryLock(bool exclusive);
  // Waits until the lock is had or ctx ends (then answers ctx's error and holds nothing).
  base::Status Lock(const base::ContextPtr& ctx, bool exclusive);
  void Unlock(bool exclusive);

 private:
  // Free for a newcomer: a waiting writer goes first, so neither readers nor other writers
  // overtake it.
  bool Free(bool exclusive) const {
    return waiting_writers_ == 0 && !writer_ && (!exclusive || readers_ == 0);
  }

  // What a lock and unlock without waiters touch shares the first cache line; the wait state
  // after it is touched only when someone waits (a bulk insert takes a thousand cold stripes).
  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  uint32_t waiting_writers_ = 0;  // the size of writers_waiting_
  uint32_t waiters_ = 0;          // threads in Lock's wait, whom an unlock must wake
  std::condition_variable cv_;
  // Waiting writers by arrival; the earliest is served first.
  std::set<uint64_t> writers_waiting_;
  uint64_t next_ticket_ = 0;
};

// The 32-bit FNV-1a hash of collection, 0x1F, id.
uint32_t DocumentHash(std::string_view collection, std::string_view id);

class LockHub {
 public:
  // stripes below 1 or not a power of two become 16384.
  explicit LockHub(int64_t stripes = kDefaultDocumentLockStripes);

  // The collection's lock, made on first use and kept.
  CtxRWLock& CollMutex(std::string_view name);
  CtxRWLock& Stripe(uint32_t idx) { return stripes_[idx]; }
  uint32_t StripeIdx(std::string_view collection, std::string_view id) const {
    return DocumentHash(collection, id) & mask_;
  }
  uint32_t StripeCount() const { return mask_ + 1; }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<CtxRWLock>> colls_;
  std::unique_ptr<CtxRWLock[]> stripes_;
  uint32_t mask_;
};

struct CollLockEntry {
  std::string name;
  CtxRWLock* mu = nullptr;
  bool exclusive = false;
};

struct StripeLockEntry {
  uint32_t idx = 0;
  bool exclusive = false;
};

// A set of locks taken together: collections in list order, then stripes in list order;
// released in reverse. Builders sort the lists and put each lock in once.
class LockHandle {
 public:
  explicit LockHandle(LockHub* hub) : hub_(hub) {}

  void AddCollection(std::string name, bool exclusive);
  void AddStripe(uint32_t idx, bool exclusive);
  // Sorts both lists and drops duplicates.
  void Normalize();

  // Takes every lock or none.
  base::Status Lock(const base::ContextPtr& ctx);
  // Lock without waiting: takes every lock when each is free at once, else none.
  bool TryLock();
  void Unlock();
  // Moves the entries of other (already held) to the end of this handle.
  void Adopt(LockHandle&& other);

  const std::vector<CollLockEntry>& collections() const { return colls_; }
  const std::vector<StripeLockEntry>& stripes() const { return stripes_; }
  bool empty() const { return colls_.empty() && stripes_.empty(); }

 private:
  LockHub* hub_;
  std::vector<CollLockEntry> colls_;
  std::vector<StripeLockEntry> stripes_;
};

}  // namespace ostrel::db
