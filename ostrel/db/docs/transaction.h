// Transactions: a snapshot read view overlaid with staged writes, document locks held from
// first touch to the end, per-collection count deltas applied after an atomic commit.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/collection.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/lock_hub.h"

namespace ostrel::db::docs {

class TxContext;

// The transaction's engine batch: writes go to the engine's batch and are recorded, so reads
// see the transaction's own writes over its snapshot.
class TxEngineBatch final : public EngineBatch {
 public:
  TxEngineBatch(TxContext* tx, EngineBatchPtr inner) : tx_(tx), inner_(std::move(inner)) {}
  base::Status Commit(const base::ContextPtr& ctx) override { return inner_->Commit(ctx); }
  base::Status Delete(std::string_view key) override;
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) override;
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) override;
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view bound1, std::string_view bound2,
                       const IterateFn& fn) override;
  base::Status Put(std::string_view key, std::string_view value) override;
  // Put for a value the caller hands over (a record built for this write): the transaction's
  // own copy takes it instead of copying it.
  base::Status PutOwned(std::string key, std::string value);
  base::Status Rollback() override { return inner_->Rollback(); }

 private:
  friend class TxContext;
  TxContext* tx_;
  EngineBatchPtr inner_;
  // Looked up by the caller's key view, without copying it into a string first.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> write_set_;
  std::unordered_set<std::string, KeyHash, std::equal_to<>> deleted_set_;
};

class TxContext final : public Transaction, public std::enable_shared_from_this<TxContext> {
 public:
  TxContext(std::shared_ptr<DatabaseImpl> db, base::ContextPtr ctx, std::unique_ptr<StoreSnapshot> snap,
            EngineBatchPtr batch);
  // A transaction whose handle goes away unfinished is rolled back.
  ~TxContext() override;

  base::Result<TransactionalCollectionPtr> Collection(const std::string& name) override;
  base::Status Commit() override;
  base::Status Rollback() override;
  base::Result<AtomicModifierPtr> Atomic() override;

  base::Status CheckOpen(const base::ContextPtr& ctx);
  // Locks the collection (shared) and the ids' stripes (exclusive); a failure rolls back.
  base::Status AcquireDocuments(const base::ContextPtr& ctx, const std::string& coll,
                                const std::vector<std::string>& ids);
  base::Result<std::string> GetRaw(std::string_view key);
  struct Staged {
    std::string value;
    bool staged = false;
    bool deleted = false;
  };
  Staged StagedRaw(std::string_view key);
  base::Result<DocumentPtr> GetDocument(const base::ContextPtr& ctx, const std::string& coll,
                                        const std::string& id, const ConditionGroupPtr& cond);
  void AddCounterDelta(const std::string& coll, int64_t delta);
  // Writes bodies whose ids the caller has normalised (ids[i] is the id of bodies[i]) into coll,
  // in order, under the documents' locks; answers the ids.
  base::Result<std::vector<std::string>> WriteMany(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                                   const std::string& coll, std::vector<std::string> bodies,
                                                   std::vector<std::string> ids);

  DatabaseImpl& db() { return *db_; }
  TxEngineBatch& batch() { return *tx_batch_; }
  const base::ContextPtr& ctx() const { return ctx_; }
  // An info line with the transaction's id.
  void LogInfo(std::string_view fn);

 private:
  friend class TxEngineBatch;
  void Release();
  // Takes a lock out of the global order: try, back off, and give up quickly rather than wait.
  base::Status TryOutOfOrder(const base::ContextPtr& ctx, CtxRWLock& mu, bool exclusive);

  std::shared_ptr<DatabaseImpl> db_;
  std::string id_;
  base::ContextPtr ctx_;
  std::unique_ptr<StoreSnapshot> snapshot_;
  std::shared_ptr<TxEngineBatch> tx_batch_;
  LockHandle held_;
  std::set<std::string> owned_colls_;
  std::vector<uint32_t> owned_stripes_;  // ascending
  std::map<std::string, int64_t> counter_delta_;
  std::mutex mu_;
  bool done_ = false;
};

}  // namespace ostrel::db::docs
