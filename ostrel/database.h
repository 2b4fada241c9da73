// The database: collections, transactions, backup and restore, export and import.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/atomic.h"
#include "ostrel/collection.h"
#include "ostrel/engine_interface.h"
#include "ostrel/io.h"
#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel {

class Database {
 public:
  virtual ~Database() = default;
  // A new, empty queue of field operations; an error when this build has none.
  virtual base::Result<AtomicModifierPtr> Atomic() = 0;
  // Writes the whole store to out as one backup stream.
  virtual base::Status Backup(const base::ContextPtr& ctx, Writer& out) = 0;
  virtual base::Status Close(const base::ContextPtr& ctx) = 0;
  // The handle of a collection, registered on first use.
  virtual base::Result<CollectionExPtr> Collection(const std::string& name) = 0;
  virtual base::Status Compact() = 0;
  // Removes a collection with its documents, counters and indexes.
  virtual base::Status DropCollection(const std::string& name) = 0;
  virtual base::Result<EnginePtr> Engine() = 0;
  // Writes the documents of the named collections (all when none) to a file.
  virtual base::Status Export(const base::ContextPtr& ctx, const std::string& path, bool zip,
                              const std::string& password, const std::vector<std::string>& collections) = 0;
  // Reads an export back; with replace, each imported collection is dropped before its first
  // document.
  virtual base::Status Import(const base::ContextPtr& ctx, const std::string& path,
                              const std::string& password, bool replace,
                              const std::vector<std::string>& collections) = 0;
  // Imports an archive of the older layout 5.
  virtual base::Result<bool> ImportOldV5(const base::ContextPtr& ctx, const std::string& path,
                                         const std::string& password) = 0;
  // True when the store holds nothing but the metadata record.
  virtual bool IsEmpty() = 0;
  // Names of all collections, ascending.
  virtual base::Result<std::vector<std::string>> ListCollections() = 0;
  virtual base::Result<std::vector<CollectionInfo>> ListCollectionsEx() = 0;
  virtual base::Result<DatabaseMeta> Metadata() = 0;
  virtual std::string Name() = 0;
  virtual std::string Path() = 0;
  virtual base::Status RebuildAllIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle) = 0;
  // Replaces the whole store with a backup stream.
  virtual base::Status Restore(const base::ContextPtr& ctx, Reader& in) = 0;
  virtual base::Result<ostrel::Map> Stats() = 0;
  virtual base::Result<SweepStats> SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                          const SweepOptions& opts) = 0;
  // ErrNestedTx when ctx already carries a transaction.
  virtual base::Result<TransactionPtr> Transact(const base::ContextPtr& ctx) = 0;
  // The module version and the data layout version.
  virtual std::pair<std::string, std::string> Versions() = 0;
};
using DatabasePtr = std::shared_ptr<Database>;

}  // namespace ostrel
