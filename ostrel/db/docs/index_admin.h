// What the collection handle and the database object ask of the index layer beyond the write
// path's upkeep. The index layer joins the database as one IndexLayer object, so the database
// reaches index management and upkeep without linking the index layer.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/db/docs/index_seam.h"
#include "ostrel/index.h"
#include "ostrel/types.h"

namespace ostrel::db {

class IndexAdmin {
 public:
  virtual ~IndexAdmin() = default;
  // Creates missing indexes, replaces changed ones and builds their entries; true for each one
  // created or replaced. Indexes being built are not offered to queries.
  virtual base::Result<std::map<std::string, bool>> EnsureIndices(
      const std::string& coll, const std::vector<IndexDescription>& descs) = 0;
  virtual base::Status DropIndex(const base::ContextPtr& ctx, const std::string& coll,
                                 const std::string& name) = 0;
  virtual base::Status DropAllIndices(const base::ContextPtr& ctx, const std::string& coll) = 0;
  virtual base::Status RebuildIndices(const base::ContextPtr& ctx, const std::string& coll,
                                      std::chrono::nanoseconds throttle) = 0;
  virtual base::Status RebuildAllIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle) = 0;
  // In the registry's order.
  virtual std::vector<IndexDescription> ListAllIndices(const std::string& coll) = 0;
  virtual bool HasIndex(const std::string& coll, const std::string& name) = 0;
  // The cached registry; null when it cannot be loaded.
  virtual IndicesPtr GetAllIndices(const std::string& coll) = 0;
  virtual IndexPtr GetIndex(const std::string& coll, const std::string& name) = 0;
  virtual base::Result<SweepStats> SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                          const SweepOptions& opts) = 0;
  // Forgets every cached registry (after a restore or an import).
  virtual void InvalidateAll() = 0;
  // Rebuilds compound indexes written by older layouts (after a restore or an import).
  virtual base::Status MigrateCompoundIndices(const base::ContextPtr& ctx) = 0;
};

// The index layer as the database sees it: upkeep of the write paths and index management.
class IndexLayer : public IndexProvider, public IndexAdmin {};
using IndexLayerPtr = std::shared_ptr<IndexLayer>;

}  // namespace ostrel::db
