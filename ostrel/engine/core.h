// Internal state shared by an engine and every snapshot, iterator and batch it handed out.
//
// The store handle lives here. Objects handed out keep the core alive and register themselves;
// Close detaches each of them (releasing its store resources) before it closes the store, so
// none of them can touch a closed store: their later calls answer ErrEngineClosed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/write_batch.h>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/engine/disk_guard.h"
#include "ostrel/engine/iterator_pool.h"
#include "ostrel/engine/log.h"
#include "ostrel/engine/value_cache.h"
#include "ostrel/engine/value_cipher.h"

namespace ostrel::engine::internal {

// Something handed out by the engine that holds store resources.
class Attached {
 public:
  virtual ~Attached() = default;
  // Releases the store resources; later calls of the owner answer ErrEngineClosed.
  virtual void Detach() = 0;
};

// One background thread for cache refills after batch commits (AsyncDocCacheInBatch); joined
// when the engine closes.
class UpkeepWorker {
 public:
  ~UpkeepWorker();
  void Post(std::function<void()> job);
  // Runs what is queued, then stops the thread.
  void Stop();

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Core {
  EngineLogPtr log;
  bool log_auto_created = false;
  std::string path;
  // What the store was opened with; kept for the store's life, and declared before db so that
  // a store still open when the core goes (its close failed) is destroyed before them.
  std::unique_ptr<rocksdb::Env> env;
  std::shared_ptr<rocksdb::Logger> kv_logger;
  std::unique_ptr<rocksdb::DB> db;  // absent once closed
  // Idle iterators for reuse (plain reads of the store as of now); declared after db so they go
  // first. Absent for read-only stores, whose iterators cannot be refreshed.
  std::shared_ptr<IteratorPool> iter_pool;
  std::shared_ptr<DiskGuard> disk;  // absent for read-only stores
  rocksdb::WriteOptions wopt;
  // Exclusive for open, Close, DeleteRange and Restore; shared for everything else. glibc lets a
  // reader in while a writer waits, so a walk callback may call shared operations (tested).
  std::shared_mutex mu;
  std::atomic<int> batch_auto_commit{1000};
  size_t cached_val_max = 2048;
  bool async_cache_in_batch = false;
  bool read_only = false;
  std::unique_ptr<ValueCache> value_cache;      // plain engines with a value cache
  std::unique_ptr<ValueCache> decrypted_cache;  // always made; used when encrypting
  std::unique_ptr<ValueCipher> cipher;          // present when encrypting
  UpkeepWorker upkeep;

  std::mutex attached_mu;
  std::unordered_map<const Attached*, std::weak_ptr<Attached>> attached;

  // Set by Close once the store is flushed, before it detaches what it handed out: engine
  // calls made meanwhile (a batch walk's callback, say) are refused instead of waiting.
  bool closing = false;

  // Guarded by mu.
  bool open() const { return db != nullptr && !closing; }
  bool encrypted() const { return cipher != nullptr; }
  // The cache that mirrors committed plaintexts: the value cache of a plain engine, the
  // decrypted-value cache of an encrypting one (absent when a plain engine has none).
  ValueCache* plain_cache() const { return cipher ? decrypted_cache.get() : value_cache.get(); }

  // The committed value of key (plaintext), through the cache; ErrNotFound when not stored.
  // Store failures are logged under store_tag when it is not empty, decryption failures under
  // "decrypt". The caller holds the engine's lock or otherwise knows the store is open.
  base::Result<std::string> ReadCommitted(std::string_view fn, std::string_view store_tag, std::string_view key);
  // ReadCommitted that hands the value to visit in place (a cached one under its shard's lock):
  // visit must not call the engine.
  base::Status ViewCommitted(std::string_view fn, std::string_view store_tag, std::string_view key,
                             const KeyVisitor& visit);
  // Whether key is stored, without copying or decrypting its value.
  base::Result<bool> ExistsCommitted(std::string_view fn, std::string_view store_tag, std::string_view key);
  // Writes batch to the store and brings the cache up to date for the keys it touches (distinct
  // keys; each touch's plaintext value, when given and small enough, is cached). The touches'
  // keys and values must stay valid during the call. The caller holds the lock or otherwise
  // knows the store is open.
  base::Status WriteTouching(rocksdb::WriteBatch* batch, std::vector<ValueCache::Touch>& touched);

  void Register(const std::shared_ptr<Attached>& a);
  void Unregister(const Attached* a);
  void DetachAll();

  // Before a write of about bytes bytes: fails (logged under fn) while the disk is short of
  // space; see DiskGuard.
  base::Status Writable(std::string_view fn, uint64_t bytes);
  // Makes one write into the store (after Writable) and answers the store's status. Should the
  // store refuse it because a background failure stopped it after Writable looked (the write
  // never reached the log), resumes the store through the DiskGuard (failures logged under fn)
  // and makes the write once more.
  template <typename Write>
  rocksdb::Status ResumingWrite(std::string_view fn, const Write& write) {
    const rocksdb::Status s = write();
    if (!disk || !DiskGuard::Stopped(s) || !ResumedAfterStop(fn)) return s;
    return write();
  }
  // After a write the store refused as DiskGuard::Stopped: whether the store was resumed.
  bool ResumedAfterStop(std::string_view fn);

  // Before a call: ErrEngineClosed when the store is not open, the context's error (logged
  // under fn) when it has ended, none otherwise. The caller holds mu.
  base::Status Usable(std::string_view fn, const base::ContextPtr& ctx) const;
  // The error of a store status, logged under fn and tag.
  base::Error StoreFailure(std::string_view fn, std::string_view tag, const rocksdb::Status& s) const;

  void LogError(std::string_view fn, std::string_view tag, const base::Error& err) const;
  void LogTrace(std::string_view fn, std::string_view tag, std::string_view comment) const;
  void LogWarning(std::string_view fn, std::string_view tag, std::string_view comment) const;
};

// The error of a store status.
base::Error StoreError(const rocksdb::Status& s);

// The context's error when it has ended (an absent context never ends).
inline base::Error ContextError(const base::ContextPtr& ctx) {
  if (ctx && ctx->Done()) return ctx->Err();
  return {};
}

// The store counts statistics of every read and write per thread by default; nothing here reads
// them, and the counting (a thread-local lookup through the shared library at each iterator
// step) was a sixth of a short key scan. Called before store calls; turns it off once per thread.
inline void SkipPerfCounters() {
  thread_local bool off = false;
  if (!off) {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    off = true;
  }
}

// The window [lower, upper) holds no key (both bounds given and lower >= upper).
inline bool EmptyWindow(std::string_view lower, std::string_view upper) {
  return !lower.empty() && !upper.empty() && lower >= upper;
}

}  // namespace ostrel::engine::internal
