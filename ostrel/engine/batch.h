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
#include "ostrel/engine_interface.h"

namespace ostrel::engine {

namespace internal {
class BatchState;
}

class CelerantBatchWriter final : public ostrel::EngineBatch {
 public:
  // A batch neither committed nor rolled back writes nothing.
  ~CelerantBatchWriter() override;
  CelerantBatchWriter(const CelerantBatchWriter&) = delete;
  CelerantBatchWriter& operator=(const CelerantBatchWriter&) = delete;

  base::Status Put(std::string_view key, std::string_view value) override;
  base::Status Delete(std::string_view key) override;
  // The staged value, else the stored one; ErrNotFound for keys deleted in the batch or absent.
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) override;
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) override;
  // Walk over [min(bound1, bound2), max(bound1, bound2)) of the staged state laid over the store:
  // ascending, or descending when both bounds are given and bound1 sorts after bound2. An empty
  // bound leaves its side open (so ("e", "") walks up from "e"); equal bounds hold nothing. The
  // callback must not use this batch. Values are valid only during the call.
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view bound1, std::string_view bound2,
                       const IterateFn& fn) override;
  // Descending walk over [lower, upper) of the merged view; the upper bound comes first and may
  // be empty (no upper bound), which the two-bound form cannot say.
  base::Status IterateReverse(const base::ContextPtr& ctx, std::string_view upper, std::string_view lower,
                              const IterateFn& fn);
  // Applies every staged operation atomically; the batch is finished afterwards, whatever the result.
  base::Status Commit(const base::ContextPtr& ctx) override;
  // Drops the staged operations. With automatic commits the batch stays usable, otherwise it is
  // finished. Always succeeds.
  base::Status Rollback() override;

 private:
  friend class CelerantEngine;
  explicit CelerantBatchWriter(std::shared_ptr<internal::BatchState> state);
  std::shared_ptr<internal::BatchState> state_;
};

}  // namespace ostrel::engine
