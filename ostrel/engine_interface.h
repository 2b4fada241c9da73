// The storage engine as the database layers see it: a map from text keys (ordered bytewise)
// to byte values, with walks, write batches, snapshots and a backup stream.
//
// Windows are [lower, upper): lower inclusive, upper exclusive, an empty bound leaves that side
// open, and a window whose lower bound sorts after its upper bound holds nothing. A prefix P is
// scanned as [P, P + "\xff").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/errors.h"
#include "ostrel/io.h"
#include "ostrel/time.h"

namespace ostrel {

// Walk callbacks answer true to go on, false to stop quietly, or an error that ends the walk and
// is returned by it. The key and value views are valid only during the call; copy what you keep.
using IterateFn = std::function<base::Result<bool>(std::string_view key, std::string_view value)>;
using KeyIterateFn = std::function<base::Result<bool>(std::string_view key)>;

struct EngineStats {
  int64_t DiskSize = 0;          // bytes on disk
  int64_t DocumentCount = 0;     // keys of every kind
  Time LastCompaction;           // the zero time: the engine keeps no compaction time
  std::string CompactionStatus;  // "idle" or "in progress"
};

// A borrowed callable bool(std::string_view) for per-key loops and in-place value reads: no
// allocation, one indirect call. It refers to the callable it was made from, which must outlive it.
class KeyVisitor {
 public:
  template <class F>
  KeyVisitor(F& f)  // NOLINT: made implicitly from the lambda at a call
      : obj_(&f), call_([](void* o, std::string_view k) { return static_cast<bool>((*static_cast<F*>(o))(k)); }) {}
  bool operator()(std::string_view key) const { return call_(obj_, key); }

 private:
  void* obj_;
  bool (*call_)(void*, std::string_view);
};

// A borrowed callable void(size_t, std::string_view), as KeyVisitor: a value with the position of
// its key in a batched read.
class PlaceVisitor {
 public:
  template <class F>
  PlaceVisitor(F& f)  // NOLINT: made implicitly from the lambda at a call
      : obj_(&f), call_([](void* o, size_t i, std::string_view v) { (*static_cast<F*>(o))(i, v); }) {}
  void operator()(size_t i, std::string_view value) const { call_(obj_, i, value); }

 private:
  void* obj_;
  void (*call_)(void*, size_t, std::string_view);
};

// A raw ordered iterator of the store over one window, reading the store as of its opening.
// It starts unpositioned. Close it (or destroy it) before the engine is closed.
class StoreIterator {
 public:
  virtual ~StoreIterator() = default;
  virtual void SeekToFirst() = 0;
  virtual void SeekToLast() = 0;
  // To the first key at or above target.
  virtual void Seek(std::string_view target) = 0;
  // To the last key strictly below target.
  virtual void SeekBefore(std::string_view target) = 0;
  virtual void Next() = 0;
  virtual void Prev() = 0;
  virtual bool Valid() const = 0;
  // The current key and value; valid until the iterator moves. Reading the value can fail (a
  // value the engine cannot decrypt). key() is empty exactly when the iterator is not valid
  // (stored keys are never empty), which lets a walk ask once per step.
  virtual std::string_view key() const = 0;
  virtual base::Result<std::string_view> value() = 0;
  // The store's error, if the walk stopped on one.
  virtual base::Status status() const = 0;
  virtual void Close() = 0;
  // Steps through the keys from the current one: visit sees each key (valid during the call) and
  // the iterator then moves past it, forward or, with reverse, back. The walk ends after the first
  // key visit answers false for, or when the keys run out. One call for many steps; visit must not
  // use the iterator.
  virtual void Walk(bool reverse, const KeyVisitor& visit) = 0;
};

// A point-in-time read view of the store.
class StoreSnapshot {
 public:
  virtual ~StoreSnapshot() = default;
  // The value as of the snapshot; ErrNotFound when the key was not stored then.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  // An unpositioned iterator over [lower, upper) as of the snapshot.
  virtual base::Result<std::unique_ptr<StoreIterator>> NewIterator(std::string_view lower,
                                                                   std::string_view upper) = 0;
  virtual void Close() = 0;
};

// A write batch: staged writes and deletes that its own reads see before the store.
class EngineBatch {
 public:
  virtual ~EngineBatch() = default;
  // Writes every staged change at once.
  virtual base::Status Commit(const base::ContextPtr& ctx) = 0;
  virtual base::Status Delete(std::string_view key) = 0;
  virtual base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) = 0;
  // The staged value first, else the store's; ErrNotFound when neither has the key.
  virtual base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) = 0;
  // Walks [min(bound1, bound2), max(...)) merging staged writes and deletes with the store;
  // ascending, or descending when bound1 sorts after bound2.
  virtual base::Status Iterate(const base::ContextPtr& ctx, std::string_view bound1, std::string_view bound2,
                               const IterateFn& fn) = 0;
  virtual base::Status Put(std::string_view key, std::string_view value) = 0;
  // Drops the staged changes.
  virtual base::Status Rollback() = 0;
};
using EngineBatchPtr = std::shared_ptr<EngineBatch>;

// Rolls a batch back when the scope ends, so every early return discards what was staged;
// after a successful Commit the rollback does nothing.
struct BatchRollback {
  EngineBatch& batch;
  ~BatchRollback() { (void)batch.Rollback(); }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The backup stream of the whole store.
  virtual base::Status Backup(const base::ContextPtr& ctx, Writer& out) = 0;
  virtual base::Status Close() = 0;
  // Compacts the whole key range.
  virtual base::Status Compact() = 0;
  virtual base::Status Delete(const base::ContextPtr& ctx, std::string_view key) = 0;
  // Deletes the keys of [from, to) and returns how many.
  virtual base::Result<int64_t> DeleteRange(const base::ContextPtr& ctx, std::string_view from,
                                            std::string_view to) = 0;
  // A new write batch; autoCommit 0 means no automatic commit.
  virtual base::Result<EngineBatchPtr> EngineBatch(int auto_commit) = 0;
  virtual base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) = 0;
  // The value; ErrNotFound when the key is missing.
  virtual base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) = 0;
  // Hands the value to visit (its answer is ignored) instead of copying it out, where the engine
  // can: the view is valid only during the call, and visit must not call the engine. Errors as
  // Get's. A reader that keeps a part of a large value copies that part alone.
  virtual base::Status View(const base::ContextPtr& ctx, std::string_view key, const KeyVisitor& visit) {
    auto v = Get(ctx, key);
    if (!v) return base::Fail(v.error());
    visit(*v);
    return base::Ok();
  }
  // View for many keys in one call: visit sees the value of each stored key with the key's
  // position in keys, once, in no set order; keys not stored are left out. Each value is read as
  // View reads it (the keys are not read as of one moment). Errors as Get's, a missing key
  // aside; on one, some keys may have been visited. visit must not call the engine.
  virtual base::Status ViewMany(const base::ContextPtr& ctx, const std::vector<std::string_view>& keys,
                                const PlaceVisitor& visit) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto one = [&](std::string_view v) {
        visit(i, v);
        return true;
      };
      if (auto st = View(ctx, keys[i], one); !st && !st.error().Is(ErrNotFound)) return st;
    }
    return base::Ok();
  }
  // An unpositioned raw iterator over [from, to).
  virtual base::Result<std::unique_ptr<StoreIterator>> GetRawIterator(std::string_view from,
                                                                      std::string_view to) = 0;
  // Ascending walk of [from, to).
  virtual base::Status Iterate(const base::ContextPtr& ctx, std::string_view from, std::string_view to,
                               const IterateFn& fn) = 0;
  // Descending walk of [from, to); the exclusive upper bound comes first.
  virtual base::Status IterateReverse(const base::ContextPtr& ctx, std::string_view to, std::string_view from,
                                      const IterateFn& fn) = 0;
  virtual base::Status Put(const base::ContextPtr& ctx, std::string_view key, std::string_view value) = 0;
  // Replaces the store's contents with a backup stream.
  virtual base::Status Restore(const base::ContextPtr& ctx, Reader& in) = 0;
  virtual base::Result<std::unique_ptr<StoreSnapshot>> Snapshot() = 0;
  virtual base::Result<EngineStats> Stats() = 0;
};
using EnginePtr = std::shared_ptr<Engine>;

// Offered by engines that can walk keys without reading values: forward over [first, second),
// or with reverse over [second, first) descending. Found with dynamic_cast.
class EngineKeyIterator {
 public:
  virtual ~EngineKeyIterator() = default;
  virtual base::Status IterateKeys(const base::ContextPtr& ctx, std::string_view first,
                                   std::string_view second, bool reverse, const KeyIterateFn& fn) = 0;
  // The keys of the same window in the same order, appended to out without their first skip
  // bytes (a key of at most skip bytes is passed over), at most limit of them (0: all): a
  // bounded key scan without a call per key. By default made of IterateKeys.
  virtual base::Status AppendKeySuffixes(const base::ContextPtr& ctx, std::string_view first,
                                         std::string_view second, bool reverse, size_t skip, size_t limit,
                                         std::vector<std::string>& out) {
    size_t taken = 0;
    return IterateKeys(ctx, first, second, reverse, [&](std::string_view k) -> base::Result<bool> {
      if (k.size() > skip) {
        out.emplace_back(k.substr(skip));
        ++taken;
      }
      return limit == 0 || taken < limit;
    });
  }
};

}  // namespace ostrel
