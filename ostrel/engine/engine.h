// The Celerant storage engine: text keys to byte values in an embedded ordered store (RocksDB),
// with an open/closed state under one reader/writer lock, a cache of small values, bounded
// walks, batched range deletion, snapshots, write batches, a backup stream and optional value
// encryption.
//
// Every call after Close answers ErrEngineClosed; every call that takes a context answers the
// context's error when it has already ended. Bounds are byte strings: lower inclusive, upper
// exclusive, an empty bound leaves that side open, and a window whose lower bound is not below
// its upper bound holds no key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/engine/handles.h"
#include "ostrel/engine_interface.h"
#include "ostrel/io.h"
#include "ostrel/engine/options.h"

namespace ostrel::engine {

namespace internal {
struct Core;
}
class CelerantBatchWriter;

// Walk callbacks answer whether to go on; an error ends the walk with that error. The key and
// value are valid only during the call: a callback that keeps them copies them.
using ostrel::IterateFn;
using ostrel::KeyIterateFn;
using ostrel::EngineStats;

// "EOF": a backup stream without even its flag byte.
extern const base::Error ErrEndOfStream;
// "unexpected EOF": a backup stream that ends inside a record.
extern const base::Error ErrUnexpectedEndOfStream;

// The positions of keys in the store's byte order, equal keys in their given order. Keys handed
// to ExistsMany or PutMany in this order are taken as they are, not sorted again.
std::vector<uint32_t> ByteOrder(const std::vector<std::string_view>& keys);
std::vector<uint32_t> ByteOrder(const std::vector<std::string>& keys);

class CelerantEngine final : public ostrel::Engine, public ostrel::EngineKeyIterator {
 public:
  // Opens (creating when missing) the store in the directory path.
  static base::Result<std::unique_ptr<CelerantEngine>> New(std::string_view path, const std::vector<Option>& options = {});

  // Closes the store when the owner did not.
  ~CelerantEngine() override;
  CelerantEngine(const CelerantEngine&) = delete;
  CelerantEngine& operator=(const CelerantEngine&) = delete;

  base::Status Put(const base::ContextPtr& ctx, std::string_view key, std::string_view value) override;
  // ErrNotFound when the key is not stored.
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) override;
  // A cached value is seen in place under its cache shard's lock, a stored one pinned.
  base::Status View(const base::ContextPtr& ctx, std::string_view key, const KeyVisitor& visit) override;
  // Under one hold of the engine's lock: cached values seen in place under each cache shard's
  // lock, taken once per shard for all its keys; the rest read from the store in one batched
  // read, pinned.
  base::Status ViewMany(const base::ContextPtr& ctx, const std::vector<std::string_view>& keys,
                        const ostrel::PlaceVisitor& visit) override;
  // Deleting a missing key succeeds.
  base::Status Delete(const base::ContextPtr& ctx, std::string_view key) override;
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) override;
  // Whether each key is stored, answered by the store in one pass (a bulk insert's existence
  // checks); the values are neither copied nor decrypted.
  base::Result<std::vector<bool>> ExistsMany(const base::ContextPtr& ctx, const std::vector<std::string>& keys);
  // A put of PutMany whose value is the concatenation of its pieces.
  struct PiecePut {
    std::string_view key;
    std::array<std::string_view, 3> value;
    // The caller found the key not stored and holds off every other writer of it until PutMany
    // returns. The cache holds no value for such a key (each write drops or replaces the key's
    // entry before it returns, and a read's fill is refused once a write came in), so the put
    // leaves the cache alone and the key's first read fills it.
    bool absent = false;
  };
  // Writes every put in one atomic write, as a batch of them would (all or none; synced as any
  // write), and refills the value cache for the puts not marked absent from the written batch
  // itself: a bulk insert's records are copied once, into the store's batch, instead of once
  // more for the cache's refill.
  base::Status PutMany(const base::ContextPtr& ctx, const std::vector<PiecePut>& puts);
  // Deletes every key of [lower, upper) in commits of BatchAutoCommit keys and answers how many
  // it deleted; on failure the count includes the deletions it staged but did not commit.
  base::Result<int64_t> DeleteRange(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper) override;

  // Ascending walk over [lower, upper).
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper, const IterateFn& fn) override;
  // Descending walk over [lower, upper); the upper bound comes first.
  base::Status IterateReverse(const base::ContextPtr& ctx, std::string_view upper, std::string_view lower, const IterateFn& fn) override;
  // Key-only walk: ascending over [first, second), or with reverse descending over [second, first).
  base::Status IterateKeys(const base::ContextPtr& ctx, std::string_view first, std::string_view second, bool reverse,
                           const KeyIterateFn& fn) override;
  base::Status AppendKeySuffixes(const base::ContextPtr& ctx, std::string_view first, std::string_view second,
                                 bool reverse, size_t skip, size_t limit,
                                 std::vector<std::string>& out) override;

  // A write batch with read-your-writes; autoCommit > 0 commits every that many staged operations.
  base::Result<ostrel::EngineBatchPtr> EngineBatch(int autoCommit) override;
  // The same batch with its concrete type (it also walks backwards with an open upper bound).
  base::Result<std::shared_ptr<CelerantBatchWriter>> NewBatch(int autoCommit);
  base::Result<std::unique_ptr<ostrel::StoreSnapshot>> Snapshot() override;
  // An unpositioned iterator over [lower, upper).
  base::Result<std::unique_ptr<ostrel::StoreIterator>> GetRawIterator(std::string_view lower,
                                                                      std::string_view upper) override;

  // Compacts the whole key space.
  base::Status Compact() override;
  base::Result<EngineStats> Stats() override;

  // Writes every key with its stored value to out (see backup.cpp for the stream's layout).
  base::Status Backup(const base::ContextPtr& ctx, ostrel::Writer& out) override;
  // Replaces the whole contents with a backup stream. The stream is read and checked in full
  // before anything is changed.
  base::Status Restore(const base::ContextPtr& ctx, ostrel::Reader& in) override;

  // Flushes and closes the store; snapshots, iterators and batches handed out stop working.
  base::Status Close() override;

  const std::string& path() const;
  bool encrypted() const;

 private:
  friend struct EngineTestPeer;
  explicit CelerantEngine(std::shared_ptr<internal::Core> core);
  base::Status Open(const Options& opts);
  // Get and View: the value handed to visit after the engine's checks, logged as fn.
  base::Status Read(std::string_view fn, const base::ContextPtr& ctx, std::string_view key, const KeyVisitor& visit);
  base::Status Walk(std::string_view fn, const base::ContextPtr& ctx, std::string_view lower, std::string_view upper,
                    bool reverse, const IterateFn* with_values, const KeyIterateFn* keys_only);

  std::shared_ptr<internal::Core> core_;
};

}  // namespace ostrel::engine
