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

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/engine/handles.h"
#include "ostrel/engine/options.h"

namespace ostrel::engine {

namespace internal {
struct Core;
}
class CelerantBatchWriter;

// Walk callbacks answer whether to go on; an error ends the walk with that error. The key and
// value are valid only during the call: a callback that keeps them copies them.
using IterateFn = std::function<base::Result<bool>(std::string_view key, std::string_view value)>;
using KeyIterateFn = std::function<base::Result<bool>(std::string_view key)>;

struct EngineStats {
  int64_t DiskSize = 0;       // bytes the store occupies on disk
  int64_t DocumentCount = 0;  // keys of every kind
  std::chrono::system_clock::time_point LastCompaction{};  // always the zero time
  std::string CompactionStatus;  // "in progress" or "idle"
};

// "EOF": a backup stream without even its flag byte.
extern const base::Error ErrEndOfStream;
// "unexpected EOF": a backup stream that ends inside a record.
extern const base::Error ErrUnexpectedEndOfStream;

class CelerantEngine {
 public:
  // Opens (creating when missing) the store in the directory path.
  static base::Result<std::unique_ptr<CelerantEngine>> New(std::string_view path, const std::vector<Option>& options = {});

  // Closes the store when the owner did not.
  ~CelerantEngine();
  CelerantEngine(const CelerantEngine&) = delete;
  CelerantEngine& operator=(const CelerantEngine&) = delete;

  base::Status Put(const base::ContextPtr& ctx, std::string_view key, std::string_view value);
  // ErrNotFound when the key is not stored.
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key);
  // Deleting a missing key succeeds.
  base::Status Delete(const base::ContextPtr& ctx, std::string_view key);
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key);
  // Deletes every key of [lower, upper) in commits of BatchAutoCommit keys and answers how many
  // it deleted; on failure the count includes the deletions it staged but did not commit.
  base::Result<int64_t> DeleteRange(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper);

  // Ascending walk over [lower, upper).
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper, const IterateFn& fn);
  // Descending walk over [lower, upper); the upper bound comes first.
  base::Status IterateReverse(const base::ContextPtr& ctx, std::string_view upper, std::string_view lower, const IterateFn& fn);
  // Key-only walk: ascending over [first, second), or with reverse descending over [second, first).
  base::Status IterateKeys(const base::ContextPtr& ctx, std::string_view first, std::string_view second, bool reverse,
                           const KeyIterateFn& fn);

  // A write batch with read-your-writes; autoCommit > 0 commits every that many staged operations.
  base::Result<std::unique_ptr<CelerantBatchWriter>> EngineBatch(int autoCommit);
  base::Result<std::unique_ptr<StoreSnapshot>> Snapshot();
  // An unpositioned iterator over [lower, upper).
  base::Result<std::unique_ptr<RawIterator>> GetRawIterator(std::string_view lower, std::string_view upper);

  // Compacts the whole key space.
  base::Status Compact();
  base::Result<EngineStats> Stats();

  // Writes every key with its stored value to out (see backup.cpp for the stream's layout).
  base::Status Backup(const base::ContextPtr& ctx, std::ostream& out);
  // Replaces the whole contents with a backup stream. The stream is read and checked in full
  // before anything is changed.
  base::Status Restore(const base::ContextPtr& ctx, std::istream& in);

  // Flushes and closes the store; snapshots, iterators and batches handed out stop working.
  base::Status Close();

  const std::string& path() const;
  bool encrypted() const;

 private:
  friend struct EngineTestPeer;
  explicit CelerantEngine(std::shared_ptr<internal::Core> core);
  base::Status Open(const Options& opts);
  base::Status Walk(std::string_view fn, const base::ContextPtr& ctx, std::string_view lower, std::string_view upper,
                    bool reverse, const IterateFn* with_values, const KeyIterateFn* keys_only);

  std::shared_ptr<internal::Core> core_;
};

}  // namespace ostrel::engine
