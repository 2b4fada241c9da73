// Internal state behind CelerantBatchWriter.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <rocksdb/utilities/write_batch_with_index.h>

#include "ostrel/engine/core.h"
#include "ostrel/engine/engine.h"

namespace ostrel::engine::internal {

class BatchState final : public Attached {
 public:
  BatchState(std::shared_ptr<Core> core, int auto_commit);

  void Detach() override;

  base::Status Put(std::string_view key, std::string_view value);
  base::Status Delete(std::string_view key);
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key);
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key);
  base::Status Walk(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper, bool reverse,
                    const IterateFn& fn);
  base::Status Commit(const base::ContextPtr& ctx);
  base::Status Rollback();
  // Rolls back and unregisters (the owner is going away).
  void Release();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeySet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  // The sticky error, then the finished state; logs the former under fn.
  base::Status CheckUsable(std::string_view fn);
  base::Status CheckContext(std::string_view fn, const base::ContextPtr& ctx);
  base::Status AutoCommit(std::string_view fn);
  // Writes the batch to the store and brings the engine's caches up to date.
  base::Status WriteAndSync();
  void StartBatch();
  void Finish();

  // The staged operations in order: the index's own batch once it is built, else ops_.
  rocksdb::WriteBatch* Ops() { return index_ ? index_->GetWriteBatch() : ops_.get(); }
  bool finished() const { return !ops_ && !index_; }
  // Builds the read-your-writes index from the operations staged so far; later operations go
  // to the index directly.
  base::Status BuildIndex(std::string_view fn);

  std::shared_ptr<Core> core_;
  std::mutex mu_;
  // Staged operations of a batch that nothing has read through yet. A batch that is only
  // written (a transaction keeps its own overlay for reads) never pays for the index; both are
  // absent once finished.
  std::unique_ptr<rocksdb::WriteBatch> ops_;
  std::unique_ptr<rocksdb::WriteBatchWithIndex> index_;
  KeySet deleted_;
  // Keys whose latest staged operation is a put, with the plaintext kept for every one on an
  // encrypting engine and, on a plain engine with a value cache, for those small enough to
  // cache: the commit refills the cache without reading them back out of the batch.
  std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> added_;
  base::Error err_;  // sticky failure of an automatic commit
  const int auto_commit_;
  bool detached_ = false;  // the engine closed
};

}  // namespace ostrel::engine::internal
