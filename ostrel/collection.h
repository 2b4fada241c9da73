// Collections, their write batches and transactions.
//
// TransactionalCollection holds the operations a transaction's view offers; Collection adds
// batches, indexes, queries and paging; CollectionEx adds direct access to the index registry.
// Write operations take a value (any JSON object) or its JSON text; a value without "_id" gets
// a new id from the database's generator. Options may be null: a fresh upsert is used.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nakku/json.h"
#include "ostrel/atomic.h"
#include "ostrel/cursor.h"
#include "ostrel/document.h"
#include "ostrel/index.h"
#include "ostrel/query.h"
#include "ostrel/set_options.h"
#include "ostrel/types.h"

namespace ostrel {

using IDs = std::vector<std::string>;
using JsonValues = std::vector<nakku::Json>;
using JsonTexts = std::vector<std::string>;

class TransactionalCollection {
 public:
  virtual ~TransactionalCollection() = default;
  virtual base::Result<int64_t> Count(const base::ContextPtr& ctx, CountMode mode) = 0;
  // Counts at most limit documents after skipping skip.
  virtual base::Result<CountBoundedResult> CountBounded(const base::ContextPtr& ctx, int64_t skip,
                                                        int64_t limit) = 0;
  virtual std::string DBName() const = 0;
  virtual base::Status Delete(const base::ContextPtr& ctx, const std::string& id) = 0;
  virtual base::Status DeleteMany(const base::ContextPtr& ctx, const IDs& ids) = 0;
  // Whether a live (not expired) document has this id.
  virtual base::Result<bool> Exists(const base::ContextPtr& ctx, const std::string& id) = 0;
  // ErrNotFound when missing, expired, or when a given condition does not match it.
  virtual base::Result<DocumentPtr> Get(const base::ContextPtr& ctx, const std::string& id,
                                        const ConditionGroupPtr& cond) = 0;
  virtual base::Status GetAndDecode(const base::ContextPtr& ctx, const std::string& id, nakku::Json& target,
                                    const ConditionGroupPtr& cond) = 0;
  virtual base::Result<std::string> GetJSON(const base::ContextPtr& ctx, const std::string& id,
                                            const ConditionGroupPtr& cond) = 0;
  // Documents by ids, prefixes or an id range.
  virtual base::Result<CursorPtr> GetMany(const base::ContextPtr& ctx, GetByCond by,
                                          const JsonTexts& texts) = 0;
  virtual base::Result<CursorPtr> GetManyEx(const base::ContextPtr& ctx, GetByCond by, int64_t skip,
                                            int64_t limit, const JsonTexts& texts) = 0;
  virtual base::Result<std::string> Insert(const base::ContextPtr& ctx, const nakku::Json& value) = 0;
  virtual base::Result<std::string> InsertJSON(const base::ContextPtr& ctx, std::string_view json) = 0;
  virtual base::Result<IDs> InsertMany(const base::ContextPtr& ctx, const JsonValues& values) = 0;
  virtual base::Result<IDs> InsertManyJSON(const base::ContextPtr& ctx, const JsonTexts& jsons) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::string> Set(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                        const nakku::Json& value) = 0;
  virtual base::Result<std::string> SetJSON(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                            std::string_view json) = 0;
  virtual base::Result<IDs> SetMany(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                    const JsonValues& values) = 0;
  virtual base::Result<IDs> SetManyJSON(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                        const JsonTexts& jsons) = 0;
  virtual base::Result<std::string> Update(const base::ContextPtr& ctx, const nakku::Json& value) = 0;
  virtual base::Result<std::string> UpdateJSON(const base::ContextPtr& ctx, std::string_view json) = 0;
  virtual base::Result<IDs> UpdateMany(const base::ContextPtr& ctx, const JsonValues& values) = 0;
  virtual base::Result<IDs> UpdateManyJSON(const base::ContextPtr& ctx, const JsonTexts& jsons) = 0;
  virtual base::Result<std::string> Upsert(const base::ContextPtr& ctx, const nakku::Json& value) = 0;
  virtual base::Result<std::string> UpsertJSON(const base::ContextPtr& ctx, std::string_view json) = 0;
  virtual base::Result<IDs> UpsertMany(const base::ContextPtr& ctx, const JsonValues& values) = 0;
  virtual base::Result<IDs> UpsertManyJSON(const base::ContextPtr& ctx, const JsonTexts& jsons) = 0;
};
using TransactionalCollectionPtr = std::shared_ptr<TransactionalCollection>;

// A write batch of one collection. It keeps the context it was made with.
class Batch {
 public:
  virtual ~Batch() = default;
  // ErrBatchHasErrors when an earlier call of the batch failed.
  virtual base::Status Commit() = 0;
  virtual base::Status Delete(const std::string& id) = 0;
  // The errors collected so far.
  virtual std::vector<base::Error> Errors() = 0;
  virtual base::Result<bool> Exists(const std::string& id) = 0;
  virtual base::Result<DocumentPtr> Get(const std::string& id, const ConditionGroupPtr& cond) = 0;
  virtual base::Status GetAndDecode(const std::string& id, nakku::Json& target,
                                    const ConditionGroupPtr& cond) = 0;
  virtual base::Result<std::string> GetJSON(const std::string& id, const ConditionGroupPtr& cond) = 0;
  virtual base::Result<CursorPtr> GetMany(GetByCond by, const JsonTexts& texts) = 0;
  virtual base::Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                            const JsonTexts& texts) = 0;
  virtual base::Result<std::string> Insert(const nakku::Json& value) = 0;
  virtual base::Result<std::string> InsertJSON(std::string_view json) = 0;
  virtual base::Status Rollback() = 0;
  virtual base::Result<std::string> Set(const SetOptionsPtr& opts, const nakku::Json& value) = 0;
  virtual base::Result<std::string> SetJSON(const SetOptionsPtr& opts, std::string_view json) = 0;
  virtual base::Result<std::string> Update(const nakku::Json& value) = 0;
  virtual base::Result<std::string> UpdateJSON(std::string_view json) = 0;
  virtual base::Result<std::string> Upsert(const nakku::Json& value) = 0;
  virtual base::Result<std::string> UpsertJSON(std::string_view json) = 0;
};
using BatchPtr = std::shared_ptr<Batch>;

class Collection : public TransactionalCollection {
 public:
  // A write batch; n is the engine batch's auto-commit threshold (0: none).
  virtual base::Result<BatchPtr> Batch(const base::ContextPtr& ctx, int n) = 0;
  virtual base::Status Drop(const base::ContextPtr& ctx) = 0;
  virtual base::Status DropAllIndices(const base::ContextPtr& ctx) = 0;
  virtual base::Status DropIndex(const base::ContextPtr& ctx, const std::string& name) = 0;
  // Creates missing indexes and replaces changed ones; true for each one created or replaced.
  virtual base::Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<IndexDescription>& descs) = 0;
  // A new query over the collection.
  virtual QueryBuilderPtr Find() = 0;
  virtual bool HasIndex(const std::string& name) = 0;
  virtual std::vector<IndexDescription> ListAllIndices() = 0;
  // Rebuilds all indexes, pausing throttle between batches.
  virtual base::Status RebuildIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle) = 0;
  // A pager over all documents in id order.
  virtual base::Result<ScrollerPtr> Scroll(const base::ContextPtr& ctx) = 0;
  virtual base::Result<ScrollerPtr> ScrollRange(const base::ContextPtr& ctx, const std::string& from,
                                                const std::string& to) = 0;
};
using CollectionPtr = std::shared_ptr<Collection>;

class CollectionEx : public Collection {
 public:
  virtual IndicesPtr GetAllIndices() = 0;
  // The index of that name, or null.
  virtual IndexPtr GetIndex(const std::string& name) = 0;
};
using CollectionExPtr = std::shared_ptr<CollectionEx>;

class Transaction {
 public:
  virtual ~Transaction() = default;
  // A view of the collection inside this transaction; ErrTxClosed after commit or rollback.
  virtual base::Result<TransactionalCollectionPtr> Collection(const std::string& name) = 0;
  // Makes all staged writes durable at once; ErrTxClosed when already finished.
  virtual base::Status Commit() = 0;
  // Drops all staged writes; may be called more than once.
  virtual base::Status Rollback() = 0;
  // A queue of field operations whose Do stages its writes in this transaction, so they commit
  // or roll back with it.
  virtual base::Result<AtomicModifierPtr> Atomic() = 0;
};
using TransactionPtr = std::shared_ptr<Transaction>;

}  // namespace ostrel
