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
#include "ostrel/db/database_core.h"
#include "ostrel/db/index/index_cache.h"
#include "ostrel/db/index/index_claims.h"
#include "ostrel/engine_interface.h"
#include "ostrel/index.h"
#include "ostrel/types.h"

namespace ostrel::db::index {

// The index upkeep of one collection, called by the document write and delete paths inside
// their engine batch.
class IndexUpkeep {
 public:
  virtual ~IndexUpkeep() = default;
  // False when the collection has no index: the paths then skip the calls below.
  virtual bool HasIndexes() = 0;
  // Checks the unique indexes, then adds the document's entries.
  virtual base::Status IndexDocument(const std::string& id, const DocumentMap& doc, EngineBatch& batch) = 0;
  // Replaces old entries by new ones; without old the upkeep looks the old values up itself.
  virtual base::Status UpdateDocument(const std::string& id, const DocumentMap* old_doc,
                                      const DocumentMap& doc, EngineBatch& batch) = 0;
  virtual base::Status RemoveDocument(const std::string& id, const DocumentMap* doc, EngineBatch& batch) = 0;
  // Stages the removal of every entry and of the metadata of every index (collection drop).
  virtual base::Status DropAll(EngineBatch& batch) = 0;
};
using IndexUpkeepPtr = std::shared_ptr<IndexUpkeep>;

// One rebuild batch entry: a document id and its field map.
struct RebuildEntry {
  std::string id;
  DocumentMap doc;
};

class DatabaseIndexes final {
 public:
  // The database owns this object and outlives it.
  explicit DatabaseIndexes(DatabaseCore& db);

  // The collection's upkeep. A collection whose registry cannot be loaded gets an upkeep that
  // refuses every write, so no write goes through without its index entries.
  IndexUpkeepPtr For(std::string_view collection);
  // Forgets what is cached for the collection.
  void Invalidate(std::string_view collection);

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
  // Rebuilds compound indexes written by older layouts (at open, after a restore or an import),
  // then migrateIndexKeys.
  base::Status migrateCompoundIndices(const base::ContextPtr& ctx);
  // Single-field indexes written before kIndexKeyVersion: rebuilt when an entry may hold a text
  // in the form before its escaping, and marked with the version either way.
  base::Status migrateIndexKeys(const base::ContextPtr& ctx);

  // What a collection handle and the database offer: the above plus cache invalidation, and
  // creation that keeps new indexes out of queries until their entries are built. Creates
  // missing indexes, replaces changed ones and builds their entries; true for each one created
  // or replaced.
  base::Result<std::map<std::string, bool>> EnsureIndices(
      const std::string& coll, const std::vector<IndexDescription>& descs);
  base::Status DropIndex(const base::ContextPtr& ctx, const std::string& coll,
                         const std::string& name);
  base::Status DropAllIndices(const base::ContextPtr& ctx, const std::string& coll);
  base::Status RebuildIndices(const base::ContextPtr& ctx, const std::string& coll,
                              std::chrono::nanoseconds throttle);
  base::Status RebuildAllIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle);
  // In the registry's order.
  std::vector<IndexDescription> ListAllIndices(const std::string& coll);
  bool HasIndex(const std::string& coll, const std::string& name);
  // The cached registry; null when it cannot be loaded.
  IndicesPtr GetAllIndices(const std::string& coll);
  IndexPtr GetIndex(const std::string& coll, const std::string& name);
  base::Result<SweepStats> SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                  const SweepOptions& opts);
  // Forgets every cached registry (after a restore or an import).
  void InvalidateAll() { cache_.invalidateAll(); }

  // Told the size of every rebuild batch after its commit (tests).
  void SetRebuildObserver(std::function<void(size_t)> fn) { rebuild_observer_ = std::move(fn); }

  DatabaseCore& db() { return db_; }
  // The one virtual "_id" index of a collection without a registry: finders made over the same
  // index objects share their planner's view of them.
  IndexPtr IdIndexFor(const std::string& coll);

 private:
  DatabaseCore& db_;
  std::mutex id_mu_;
  std::map<std::string, IndexPtr, std::less<>> id_indexes_;
  indexCache cache_;
  UniqueClaims claims_;
  std::function<void(size_t)> rebuild_observer_;
};
using DatabaseIndexesPtr = std::shared_ptr<DatabaseIndexes>;

}  // namespace ostrel::db::index
