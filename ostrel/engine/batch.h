// The engine's write batch: staged puts and deletes with read-your-writes, applied atomically
// on Commit, optionally committing by itself every N staged operations.
//
// Reads through the batch see the staged state laid over the committed store. One batch may be
// shared by tasks (its operations are serialised); it does not take the engine's lock. Once the
// engine is closed every operation but Rollback answers ErrEngineClosed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/engine/engine.h"

namespace ostrel::engine {

namespace internal {
class BatchState;
}

class CelerantBatchWriter {
 public:
  // A batch neither committed nor rolled back writes nothing.
  ~CelerantBatchWriter();
  CelerantBatchWriter(const CelerantBatchWriter&) = delete;
  CelerantBatchWriter& operator=(const CelerantBatchWriter&) = delete;

  base::Status Put(std::string_view key, std::string_view value);
  base::Status Delete(std::string_view key);
  // The staged value, else the stored one; ErrNotFound for keys deleted in the batch or absent.
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key);
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key);
  // Ascending walk over [lower, upper) of the staged state laid over the store. The callback must
  // not use this batch. Values are valid only during the call.
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper, const IterateFn& fn);
  // Descending walk of the same merged view; the upper bound comes first.
  base::Status IterateReverse(const base::ContextPtr& ctx, std::string_view upper, std::string_view lower,
                              const IterateFn& fn);
  // Applies every staged operation atomically; the batch is finished afterwards, whatever the result.
  base::Status Commit(const base::ContextPtr& ctx);
  // Drops the staged operations. With automatic commits the batch stays usable, otherwise it is
  // finished. Always succeeds.
  base::Status Rollback();

 private:
  friend class CelerantEngine;
  explicit CelerantBatchWriter(std::shared_ptr<internal::BatchState> state);
  std::shared_ptr<internal::BatchState> state_;
};

}  // namespace ostrel::engine
