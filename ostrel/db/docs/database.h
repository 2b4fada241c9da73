// The database object: one open database directory with its lock file, store, metadata record,
// live collection counters, lock hub and background workers (compaction, TTL sweep).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/database.h"
#include "ostrel/db/cursor.h"
#include "ostrel/db/database_core.h"
#include "ostrel/db/docs/counters.h"
#include "ostrel/db/docs/lock_file.h"
#include "ostrel/db/docs/open.h"
#include "ostrel/db/index/index_upkeep.h"
#include "ostrel/db/lock_hub.h"
#include "ostrel/db/set_options.h"
#include "ostrel/engine/engine.h"
#include "scribbet/logger.h"

namespace ostrel::db::docs {

using index::DatabaseIndexes;
using index::IndexUpkeepPtr;

class TxContext;

class DatabaseImpl final : public Database, public DatabaseCore, public std::enable_shared_from_this<DatabaseImpl> {
 public:
  struct Private {};
  DatabaseImpl(Private, Options opts);
  ~DatabaseImpl() override;

  // Database
  base::Result<AtomicModifierPtr> Atomic() override;
  base::Status Backup(const base::ContextPtr& ctx, Writer& out) override;
  base::Status Close(const base::ContextPtr& ctx) override;
  base::Result<CollectionExPtr> Collection(const std::string& name) override;
  // The collection handle, registering the collection on first use (no start and end trace of
  // Collection: a transaction's views use it too).
  base::Result<CollectionExPtr> NewCollection(const std::string& name);
  base::Status Compact() override;
  base::Status DropCollection(const std::string& name) override;
  base::Result<EnginePtr> Engine() override;
  base::Status Export(const base::ContextPtr& ctx, const std::string& path, bool zip,
                      const std::string& password, const std::vector<std::string>& collections) override;
  base::Status Import(const base::ContextPtr& ctx, const std::string& path, const std::string& password,
                      bool replace, const std::vector<std::string>& collections) override;
  base::Result<bool> ImportOldV5(const base::ContextPtr& ctx, const std::string& path,
                                 const std::string& password) override;
  bool IsEmpty() override;
  base::Result<std::vector<std::string>> ListCollections() override;  // also the DatabaseCore one
  base::Result<std::vector<CollectionInfo>> ListCollectionsEx() override;
  base::Result<DatabaseMeta> Metadata() override;
  std::string Name() override { return name_; }
  std::string Path() override { return path_; }
  base::Status RebuildAllIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle) override;
  base::Status Restore(const base::ContextPtr& ctx, Reader& in) override;
  base::Result<ostrel::Map> Stats() override;
  base::Result<SweepStats> SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                  const SweepOptions& opts) override;
  base::Result<TransactionPtr> Transact(const base::ContextPtr& ctx) override;
  // Transact with the concrete type, for the database's own multi-document writes.
  base::Result<std::shared_ptr<TxContext>> NewTx(const base::ContextPtr& ctx);
  std::pair<std::string, std::string> Versions() override;

  // Counters.
  void ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas);
  void LoadCollCounters();
  void StoreCollCounters();
  CollCounters& counters() { return counters_; }
  int64_t ResultSetDefaultLimit() const override { return default_limit_.load(); }
  int64_t ResultSetHardLimit() const override { return hard_limit_.load(); }
  int64_t FinderBatchSize() const override { return finder_batch_size_.load(); }
  bool StrictResultLimits() const override { return strict_result_limits_; }

  // Lock scopes.
  using LockedFn = std::function<base::Status(const base::ContextPtr&)>;
  base::Status WithCollectionWriteLock(const base::ContextPtr& ctx, const std::string& coll,
                                       const LockedFn& fn);
  base::Status WithDocumentWriteLocksByCollection(const base::ContextPtr& ctx,
                                                  const std::map<std::string, std::vector<std::string>>& docs,
                                                  const LockedFn& fn);
  base::Status WithDocumentWriteLock(const base::ContextPtr& ctx, const std::string& coll,
                                     const std::string& id, const LockedFn& fn);

  // Reads (committed data, no locks).
  base::Result<bool> ExistsDoc(const base::ContextPtr& ctx, const std::string& coll, const std::string& id);
  base::Result<DocumentPtr> GetDoc(const base::ContextPtr& ctx, const std::string& coll,
                                   const std::string& id, const ConditionGroupPtr& cond);
  base::Result<CursorPtr> GetMany(const base::ContextPtr& ctx, const std::string& coll, GetByCond by,
                                  int64_t skip, int64_t limit, const std::vector<std::string>& texts);
  using Found = CursorRecords;
  base::Result<Found> GetManyByIDs(const base::ContextPtr& ctx, const std::string& coll, int64_t skip,
                                   int64_t limit, const std::vector<std::string>& ids);
  base::Result<Found> GetManyByPrefixes(const base::ContextPtr& ctx, const std::string& coll, int64_t skip,
                                        int64_t limit, const std::vector<std::string>& prefixes,
                                        bool reverse);
  base::Result<Found> GetManyByRange(const base::ContextPtr& ctx, const std::string& coll, int64_t skip,
                                     int64_t limit, const std::string& from, const std::string& to,
                                     bool reverse);
  base::Result<int64_t> CountDocuments(const base::ContextPtr& ctx, const std::string& coll, CountMode mode);
  base::Result<CountBoundedResult> CountDocumentsBounded(const base::ContextPtr& ctx, const std::string& coll,
                                                         int64_t skip, int64_t limit);

  // Writes.
  base::Result<std::string> NormalizeID(std::string& json, bool refuse_missing);
  base::Result<std::string> SetJsonInternal(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                            const std::string& coll, std::string_view json);
  base::Result<std::vector<std::string>> SetMany(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                                 const std::string& coll,
                                                 const std::vector<std::string>& jsons);
  // SetMany's inserts into a collection without indexes: the records are built and checked
  // before the documents' locks are taken, and written once, straight into the store's batch.
  // Nothing when the call needs the general path (a body that is not JSON, an id given twice,
  // indexes, extended metadata, an existence check the store could not answer).
  std::optional<base::Result<std::vector<std::string>>> InsertNew(const base::ContextPtr& ctx,
                                                                  const SetOptionsPtr& opts,
                                                                  const std::string& coll,
                                                                  const std::vector<std::string>& jsons);
  struct WriteResult {
    std::string id;
    bool existed = false;
  };
  // The write step of every batched write; tx is the transaction the batch belongs to, if any.
  // known_absent: the caller found the document's key absent from the committed store under
  // the document's lock, so only the transaction's own writes are asked about it.
  base::Result<WriteResult> SetJsonInternalWithBatch(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                                     const std::string& coll, EngineBatch& batch,
                                                     std::string json, TxContext* tx,
                                                     std::string_view known_id = {}, bool known_absent = false);
  // What every document of one write call shares, read once per call: the options' mode,
  // expiry rule and extended metadata, and the collection's indexes (which do not change while
  // the caller holds the collection's lock).
  struct WritePlan {
    SetMode mode = SetMode::Upsert;
    int64_t kept_expiry = 0;  // > 0: the expiry every record keeps
    int64_t ttl_ns = 0;
    std::string ext;
    IndexUpkeepPtr indexes;
  };
  WritePlan PlanWrite(const SetOptionsPtr& opts, const std::string& coll);
  // SetJsonInternalWithBatch for a document whose id is known, under a plan made for the call.
  base::Result<WriteResult> WriteWithBatch(const base::ContextPtr& ctx, const WritePlan& plan,
                                           const std::string& coll, EngineBatch& batch, std::string json,
                                           TxContext* tx, std::string id, bool known_absent);
  base::Status DeleteWithBatch(const base::ContextPtr& ctx, const std::string& coll, const std::string& id,
                               EngineBatch& batch);
  base::Status DropCollectionLocked(const base::ContextPtr& ctx, const std::string& coll);

  // TTL records.
  base::Status AddOrUpdateTTLItemsWithBatch(int64_t expiry, const std::string& doc_key, EngineBatch& batch);
  // With tx, the back-reference is read from the transaction's own writes, else from the
  // committed store (not the transaction's older snapshot: the caller holds the document's lock).
  void DeleteTTLItemsWithBatch(const base::ContextPtr& ctx, const std::string& doc_key, EngineBatch& batch,
                               TxContext* tx = nullptr);
  // One paced sweep of expired documents; answers how many documents it removed.
  int64_t CleanupExpiredDocumentsPaced(int batch_size, std::chrono::nanoseconds pause);

  // The index layer: upkeep of the write paths and index management.
  DatabaseIndexes& indexes() { return *indexes_; }
  // The collection's upkeep; null when the collection has no index.
  IndexUpkeepPtr IndexesFor(std::string_view coll);
  // A null condition matches; text-indexed fields compare without case.
  base::Result<bool> MatchCondition(std::string_view coll, const DocumentMap& doc,
                                    const ConditionGroupPtr& cond);
  // The query layer: a new query over the collection.
  QueryBuilderPtr NewQuery(const std::string& coll);

  // DatabaseCore
  bool closed() const override { return closed_.load(); }
  LockHub& hub() override { return *hub_; }
  const EnginePtr& engine() const override { return engine_; }
  // The same engine as the store this layer opened it as: key walks and batched existence tests.
  engine::CelerantEngine& store() const { return *store_; }
  const scribbet::LoggerPtr& logger() const override { return logger_; }
  const std::string& name() const override { return name_; }
  std::weak_ptr<DatabaseCore> WeakCore() override { return weak_from_this(); }
  std::string NewID() const { return uid_(); }
  bool failSetOnMissingID() const { return fail_set_on_missing_id_; }

  // Logging helpers: every entry carries service "ostreldb" and "DB".
  scribbet::LogEntry LogErr(std::string_view fn, std::string_view tag, const base::Error& err) override;
  scribbet::LogEntry LogAt(scribbet::LogEntry e, std::string_view fn, std::string_view tag) override;

  // Opening (OpenOrCreate's steps after the engine is open).
  base::Status Init(std::shared_ptr<engine::CelerantEngine> engine, FileLock lock, std::string path,
                    std::string name);

 private:
  void StartWorker(std::string name, std::chrono::nanoseconds interval, std::function<void()> cycle);
  void RunBackgroundCycle(std::string_view worker, const std::function<void()>& cycle);
  void StopWorkers();
  base::Status CleanupExpiredDocument(const std::string& coll, const std::string& id,
                                      const std::string& doc_key, const std::string& ttl_key);
  // Recounts the stored documents of every collection (after an open that followed a crash).
  void RecountAll();
  // After the store was replaced underneath the cached index registries (restore, import).
  base::Status RefreshIndexesAfterReplace(const base::ContextPtr& ctx);

  std::atomic<bool> closed_{false};
  scribbet::LoggerPtr logger_;
  std::string path_;
  std::string name_;
  std::string data_layout_ver_;
  std::unique_ptr<LockHub> hub_;
  FileLock lock_;
  EnginePtr engine_;
  std::shared_ptr<engine::CelerantEngine> store_;  // engine_, typed; kept until destruction
  CollCounters counters_;
  std::atomic<int64_t> default_limit_;
  std::atomic<int64_t> hard_limit_;
  std::atomic<int64_t> finder_batch_size_;
  bool fail_set_on_missing_id_;
  bool strict_result_limits_;
  UIDGenerator uid_;
  Options opts_;

  // Made when the engine is open; kept until destruction.
  std::unique_ptr<DatabaseIndexes> indexes_;

  // Background workers: woken by the shutdown signal, joined by Close before the engine closes.
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  bool shutdown_ = false;
  std::vector<std::thread> workers_;

  friend base::Result<std::shared_ptr<DatabaseImpl>> OpenOrCreateImpl(std::string_view path,
                                                                      std::string_view name,
                                                                      const std::vector<Option>& options);
};

// OpenOrCreate's database object itself, for tests and tools that reach below the public
// interface.
base::Result<std::shared_ptr<DatabaseImpl>> OpenOrCreateImpl(std::string_view path, std::string_view name,
                                                             const std::vector<Option>& options);

}  // namespace ostrel::db::docs
