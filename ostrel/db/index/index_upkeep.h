// The indexes of one open database: the index cache, the upkeep the document write and delete
// paths call inside their batch, and the database's own index operations (ensure, drop,
// rebuild in batches of 500, migration of compound indexes written by older layouts, the
// stale-entry sweep).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/docs/index_admin.h"
#include "ostrel/db/docs/index_seam.h"
#include "ostrel/db/index/index_cache.h"
#include "ostrel/db/index/index_claims.h"

namespace ostrel::db {

// One rebuild batch entry: a document id and its field map.
struct RebuildEntry {
  std::string id;
  DocumentMap doc;
};

class DatabaseIndexes final : public IndexLayer {
 public:
  // The database must outlive this object (it holds it as its index provider).
  explicit DatabaseIndexes(DatabaseImpl& db);

  // IndexProvider: a collection whose registry cannot be loaded gets an upkeep that refuses
  // every write, so no write goes through without its index entries.
  IndexUpkeepPtr For(std::string_view collection) override;
  void Invalidate(std::string_view collection) override;

  indexCache& cache() { return cache_; }

  base::Result<std::map<std::string, bool>> ensureIndices(const std::string& coll,
                                                          const std::vector<IndexDescription>& descs);
  base::Status dropIndex(const base::ContextPtr& ctx, const std::string& coll, const std::string& name);
  base::Status dropAllIndices(const base::ContextPtr& ctx, const std::string& coll);
  // Empties the named indexes (all for none) and rebuilds them from the stored documents.
  base::Status rebuildSelectedIndices(const base::ContextPtr& ctx, const std::string& coll,
                                      const std::vector<std::string>& names, std::chrono::nanoseconds pause);
  base::Status processBatchForIndexing(const base::ContextPtr& ctx, ostrelIndices& reg,
                                       const std::vector<RebuildEntry>& entries,
                                       std::chrono::nanoseconds pause);
  base::Status migrateCompoundIndices(const base::ContextPtr& ctx);

  // IndexAdmin: what a collection handle offers: the above plus cache invalidation, and creation that keeps
  // new indexes out of queries until their entries are built.
  base::Result<std::map<std::string, bool>> EnsureIndices(
      const std::string& coll, const std::vector<IndexDescription>& descs) override;
  base::Status DropIndex(const base::ContextPtr& ctx, const std::string& coll,
                         const std::string& name) override;
  base::Status DropAllIndices(const base::ContextPtr& ctx, const std::string& coll) override;
  base::Status RebuildIndices(const base::ContextPtr& ctx, const std::string& coll,
                              std::chrono::nanoseconds throttle) override;
  base::Status RebuildAllIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle) override;
  std::vector<IndexDescription> ListAllIndices(const std::string& coll) override;
  bool HasIndex(const std::string& coll, const std::string& name) override;
  IndicesPtr GetAllIndices(const std::string& coll) override;
  IndexPtr GetIndex(const std::string& coll, const std::string& name) override;
  base::Result<SweepStats> SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                  const SweepOptions& opts) override;
  void InvalidateAll() override { cache_.invalidateAll(); }
  base::Status MigrateCompoundIndices(const base::ContextPtr& ctx) override {
    return migrateCompoundIndices(ctx);
  }

  // Told the size of every rebuild batch after its commit (tests).
  void SetRebuildObserver(std::function<void(size_t)> fn) { rebuild_observer_ = std::move(fn); }

  DatabaseImpl& db() { return db_; }
  // The one virtual "_id" index of a collection without a registry: finders made over the same
  // index objects share their planner's view of them.
  IndexPtr IdIndexFor(const std::string& coll);

 private:
  DatabaseImpl& db_;
  std::mutex id_mu_;
  std::map<std::string, IndexPtr, std::less<>> id_indexes_;
  indexCache cache_;
  UniqueClaims claims_;
  std::function<void(size_t)> rebuild_observer_;
};
using DatabaseIndexesPtr = std::shared_ptr<DatabaseIndexes>;

// Installs the indexes as the database's index provider and rebuilds compound indexes written
// by older layouts.
base::Result<DatabaseIndexesPtr> AttachIndexes(DatabaseImpl& db);

}  // namespace ostrel::db
