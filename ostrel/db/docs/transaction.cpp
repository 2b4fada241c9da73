/*
 * Transactions read from a snapshot taken at the start and stage their writes in an engine batch,
 * with a copy in memory so that later reads see them. Collection views turn document calls into a
 * fixed sequence: lock the document, read or stage through the shared transaction, and note the
 * change in document count. Locks are kept until the transaction ends. Commit writes the batch,
 * applies the count changes and only then lets the locks go; rollback drops the batch, and the
 * destructor rolls back whatever was not finished.
 */
#include "ostrel/db/docs/transaction.h"

#include <algorithm>
#include <thread>

#include "ostrel/db/cursor.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/atomic.h"
#include "ostrel/db/docs/counters.h"
#include "ostrel/db/docs/write_family.h"
#include "ostrel/engine/engine.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

// How long a lock taken out of the global order is retried before the transaction gives up:
// long enough for a short writer to finish, far shorter than a deadlock's 30 s timeout.
constexpr auto kOutOfOrderPatience = std::chrono::milliseconds(200);

// Reaches the caller wrapped by AcquireDocuments, which has rolled the transaction back by then,
// so a retry has to begin a new transaction.
const base::Error ErrLockOrderConflict("lock held by another writer while taking locks out of order");

// A view holds nothing but the shared transaction and a name, so several views of one collection
// see the same staged writes. The shared pointer also keeps the transaction, and with it its
// locks, from being destroyed while a view exists.
class TxCollection final : public WriteFamily<TransactionalCollection> {
 public:
  TxCollection(std::shared_ptr<TxContext> tx, std::string name)
      : tx_(std::move(tx)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  std::string DBName() const override { return tx_->db().name(); }

  base::Result<std::string> SetJSON(const Ctx& ctx, const SetOptionsPtr& opts,
                                    std::string_view json) override {
    std::string body(json);
    ASSIGN_OR_RETURN(std::string id, Normalize(body, opts));
    // The lock comes before the write because WriteOne learns there whether the document existed,
    // and the counter change depends on that answer staying true until commit.
    RETURN_IF_ERROR(tx_->AcquireDocuments(ctx, name_, {id}));
    return WriteOne(ctx, opts, std::move(body), id);
  }

  base::Result<IDs> SetManyJSON(const Ctx& ctx, const SetOptionsPtr& opts, const JsonTexts& jsons) override {
    std::vector<std::string> bodies;
    IDs ids;
    bodies.reserve(jsons.size());
    ids.reserve(jsons.size());
    for (const auto& j : jsons) {
      std::string body(j);
      ASSIGN_OR_RETURN(std::string id, Normalize(body, opts));
      bodies.push_back(std::move(body));
      ids.push_back(std::move(id));
    }
    return tx_->WriteMany(ctx, opts, name_, std::move(bodies), std::move(ids));
  }

  base::Result<bool> Exists(const Ctx& ctx, const std::string& id) override {
    auto doc = tx_->GetDocument(ctx, name_, id, nullptr);
    if (doc) return true;
    return base::Fail(doc.error());
  }

  base::Result<DocumentPtr> Get(const Ctx& ctx, const std::string& id,
                                const ConditionGroupPtr& cond) override {
    return tx_->GetDocument(ctx, name_, id, cond);
  }

  base::Result<CursorPtr> GetManyEx(const Ctx& ctx, GetByCond by, int64_t skip, int64_t limit,
                                    const JsonTexts& texts) override {
    RETURN_IF_ERROR(tx_->CheckOpen(ctx));
    int64_t hard = tx_->db().ResultSetHardLimit();
    // With a hard limit of 1000, a limit of 0 or 5000 becomes 1000 and 20 stays 20. With no hard
    // limit, a limit of 0 or less means unbounded in the branches below.
    if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
    DatabaseImpl::Found found;
    switch (by) {
      case GetByCond::IDs: {
        IDs ids = texts;
        // Skip and limit cut the list of requested ids, not the documents found: for a, b, c, d
        // with skip 1 and limit 2 only b and c are looked up, and if b is missing the result is c
        // alone. Ranges and prefixes instead skip live documents.
        if (skip > 0) {
          if (static_cast<size_t>(skip) >= ids.size()) return Cursor({});
          ids.erase(ids.begin(), ids.begin() + skip);
        }
        if (limit > 0 && static_cast<size_t>(limit) < ids.size()) ids.resize(static_cast<size_t>(limit));
        // Locking the whole list at once lets the stripes be sorted and taken in ascending order;
        // the calls to GetDocument below then find their locks already held. One at a time, the
        // caller's order could run against the lock order.
        RETURN_IF_ERROR(tx_->AcquireDocuments(ctx, name_, ids));
        for (const auto& id : ids) {
          auto doc = tx_->GetDocument(ctx, name_, id, nullptr);
          if (!doc) {
            if (IsError(doc.error(), ErrNotFound)) continue;
            return base::Fail(doc.error());
          }
          found.Add(id, *doc);
        }
        break;
      }
      case GetByCond::Prefixes:
      case GetByCond::PrefixesReverse: {
        // One skip count runs across all prefixes, as the limit does through the size of found:
        // with skip 3 and two matches under the first prefix, one more is skipped under the
        // second.
        int64_t to_skip = skip;
        for (const auto& p : texts) {
          if (limit > 0 && static_cast<int64_t>(found.size()) >= limit) break;
          std::string lo = DocKey(name_, p);
          std::string hi = PrefixEnd(lo);
          // Swapping the bounds is how a reverse walk is requested: Iterate goes downward when the
          // first bound is the greater one.
          bool rev = by == GetByCond::PrefixesReverse;
          RETURN_IF_ERROR(CollectRange(ctx, rev ? hi : lo, rev ? lo : hi, found, to_skip, limit));
        }
        break;
      }
      case GetByCond::Range:
      case GetByCond::RangeReverse: {
        bool rev = by == GetByCond::RangeReverse;
        if (texts.size() != 2) {
          return base::Fail(NewError(rev ? "GetByRangeReverse requires exactly 2 strings (start and end)"
                                         : "GetByRange requires exactly 2 strings (start and end)"));
        }
        int64_t to_skip = skip;
        std::string lo = DocKey(name_, texts[0]);
        // The end is inclusive and taken as a prefix, so an end of "c" also brings in ids such as
        // "c1".
        std::string hi = PrefixEnd(DocKey(name_, texts[1]));
        RETURN_IF_ERROR(CollectRange(ctx, rev ? hi : lo, rev ? lo : hi, found, to_skip, limit));
        break;
      }
      default:
        return base::Fail(NewError(fmt::format("invalid GetByCond value: {}", static_cast<int>(by))));
    }
    return Cursor(std::move(found));
  }

  base::Status Delete(const Ctx& ctx, const std::string& id) override {
    RETURN_IF_ERROR(tx_->AcquireDocuments(ctx, name_, {id}));
    ASSIGN_OR_RETURN(bool existed, DeleteOne(ctx, id));
    if (existed) tx_->AddCounterDelta(name_, -1);
    return base::Ok();
  }

  base::Status DeleteMany(const Ctx& ctx, const IDs& ids) override {
    RETURN_IF_ERROR(tx_->AcquireDocuments(ctx, name_, ids));
    int64_t n = 0;
    // An id listed twice is counted once: the second DeleteOne finds the first one's staged
    // deletion and reports that nothing existed.
    for (const auto& id : ids) {
      ASSIGN_OR_RETURN(bool existed, DeleteOne(ctx, id));
      if (existed) ++n;
    }
    tx_->AddCounterDelta(name_, -n);
    return base::Ok();
  }

  // The mode is ignored: each call walks the collection in the snapshot with the staged writes
  // laid over it. No document locks are taken, and records that are expired or do not decode are
  // left out.
  base::Result<int64_t> Count(const Ctx& ctx, CountMode) override {
    RETURN_IF_ERROR(tx_->CheckOpen(ctx));
    int64_t n = 0;
    auto c = ctx;
    std::string lo = CollDocPrefix(name_);
    RETURN_IF_ERROR(tx_->batch().Iterate(c, lo, PrefixEnd(lo),
                                         [&](std::string_view, std::string_view v) -> base::Result<bool> {
                                           if (c->Done()) return base::Fail(c->Err());
                                           auto doc = DecodeStoredDocument(v);
                                           if (doc && !(*doc)->Expired()) ++n;
                                           return true;
                                         }));
    return n;
  }

  base::Result<CountBoundedResult> CountBounded(const Ctx& ctx, int64_t skip, int64_t limit) override {
    ASSIGN_OR_RETURN(BoundedCount counter, BoundedCount::Start(skip, limit));
    RETURN_IF_ERROR(tx_->CheckOpen(ctx));
    auto c = ctx;
    std::string lo = CollDocPrefix(name_);
    RETURN_IF_ERROR(tx_->batch().Iterate(c, lo, PrefixEnd(lo),
                                         [&](std::string_view, std::string_view v) -> base::Result<bool> {
                                           if (c->Done()) return base::Fail(c->Err());
                                           return counter.Take(v);
                                         }));
    return counter.result();
  }

 private:
  // Returns the document's id and rewrites body only when it had none. An update without an id
  // fails even where ids may be generated, since a fresh id could not name an existing document.
  base::Result<std::string> Normalize(std::string& body, const SetOptionsPtr& opts) {
    auto [id, ok] = ExtractIDFromJSON(body);
    if (ok) return id;
    bool update = opts && opts->Mode() == SetMode::Update;
    if (tx_->db().failSetOnMissingID() || update)
      return base::Fail(NewError("document must have an `_id` field"));
    std::string fresh = tx_->db().NewID();
    auto edited = SetIDInJSON(body, fresh);
    if (!edited) return base::Fail(WrapError(edited.error(), "failed to add document ID"));
    body = std::move(*edited);
    return fresh;
  }

  // The caller must hold the document's lock. Replacing an existing document leaves the counter
  // alone; only a new one adds 1.
  base::Result<std::string> WriteOne(const Ctx& ctx, const SetOptionsPtr& opts, std::string body,
                                     const std::string& id) {
    ASSIGN_OR_RETURN(auto r, tx_->db().SetJsonInternalWithBatch(ctx, opts, name_, tx_->batch(),
                                                                std::move(body), tx_.get(), id));
    if (!r.existed) tx_->AddCounterDelta(name_, 1);
    return r.id;
  }

  // Needs the document's lock. Returns false, staging nothing, when the document is already gone;
  // otherwise stages removal of its index entries, TTL items and record, and leaves the counter to
  // the caller.
  base::Result<bool> DeleteOne(const Ctx& ctx, const std::string& id) {
    std::string key = DocKey(name_, id);
    // Under the document's lock the committed store is the truth: the snapshot may predate
    // another writer's change, and counting from it would move the counter twice.
    auto staged = tx_->StagedRaw(key);
    base::Result<std::string> raw = base::Fail(ErrNotFound);
    if (staged.staged) {
      raw = std::move(staged.value);
    } else if (!staged.deleted) {
      RETURN_IF_ERROR(tx_->CheckOpen(ctx));
      raw = tx_->db().engine()->Get(ctx, key);
    }
    if (!raw) {
      if (IsError(raw.error(), ErrNotFound)) return false;
      return base::Fail(WrapError(raw.error(), "failed to get document for deletion"));
    }
    // Index entries are derived from the document's values, so the stored record has to be decoded
    // first. If it does not decode the deletion fails, as its entries could not be worked out.
    if (auto up = tx_->db().IndexesFor(name_)) {
      auto doc = DecodeStoredDocument(*raw);
      if (!doc) return base::Fail(WrapError(doc.error(), "failed to decode document for deletion"));
      DocumentMap m = (*doc)->Map();
      if (auto st = up->RemoveDocument(id, &m, tx_->batch()); !st) {
        return base::Fail(WrapError(st.error(), "failed to remove document from indices"));
      }
    }
    tx_->db().DeleteTTLItemsWithBatch(ctx, key, tx_->batch(), tx_.get());
    if (auto st = tx_->batch().Delete(key); !st)
      return base::Fail(WrapError(st.error(), "failed to delete document"));
    return true;
  }

  // Appends live documents to found until it holds limit of them, counting what earlier calls put
  // there, and uses up to_skip as it goes. Keys come in id order, which is not stripe order, so a
  // walk can need locks out of order and fail with a lock conflict that ends the transaction.
  base::Status CollectRange(const Ctx& ctx, const std::string& b1, const std::string& b2,
                            DatabaseImpl::Found& found, int64_t& to_skip, int64_t limit) {
    return tx_->batch().Iterate(ctx, b1, b2,
                                [&](std::string_view k, std::string_view v) -> base::Result<bool> {
                                  if (limit > 0 && static_cast<int64_t>(found.size()) >= limit)
                                    return false;
                                  std::string id = ExtractDocumentID(k);
                                  // Locked before the checks below, so documents that are expired
                                  // or skipped stay locked until the transaction ends too.
                                  RETURN_IF_ERROR(tx_->AcquireDocuments(ctx, name_, {id}));
                                  auto doc = DecodeStoredDocument(v);
                                  if (!doc || (*doc)->Expired()) return true;
                                  if (to_skip > 0) {
                                    --to_skip;
                                    return true;
                                  }
                                  found.Add(id, *doc);
                                  return true;
                                });
  }

  CursorPtr Cursor(DatabaseImpl::Found found) {
    return NewCursor(std::move(found), {name_, tx_->db().name()},
                     tx_->db().logger());
  }

  std::shared_ptr<TxContext> tx_;
  std::string name_;
};

// The window includes lo and excludes hi; an empty hi means no upper end. For lo "a" and hi "c",
// "b" is inside and "c" is not.
bool InWindow(std::string_view k, std::string_view lo, std::string_view hi) {
  return k >= lo && (hi.empty() || k < hi);
}

}  // namespace

// TxEngineBatch

base::Status TxEngineBatch::Delete(std::string_view key) {
  // The engine batch goes first: if it refuses the change, the in-memory sets stay as they were
  // and reads do not show a deletion that would never be committed.
  RETURN_IF_ERROR(inner_->Delete(key));
  std::lock_guard lk(tx_->mu_);
  std::string k(key);
  write_set_.erase(k);
  deleted_set_.insert(std::move(k));
  return base::Ok();
}

base::Status TxEngineBatch::Put(std::string_view key, std::string_view value) {
  return PutOwned(std::string(key), std::string(value));
}

base::Status TxEngineBatch::PutOwned(std::string key, std::string value) {
  RETURN_IF_ERROR(inner_->Put(key, value));
  std::lock_guard lk(tx_->mu_);
  // A key is in at most one of the two sets. GetRaw looks at deletions first, so a key left there
  // would hide the value just written.
  if (!deleted_set_.empty()) deleted_set_.erase(key);
  write_set_.insert_or_assign(std::move(key), std::move(value));
  return base::Ok();
}

base::Result<bool> TxEngineBatch::Exists(const base::ContextPtr&, std::string_view key) {
  auto v = tx_->GetRaw(key);
  if (v) return true;
  if (IsError(v.error(), ErrNotFound)) return false;
  return base::Fail(v.error());
}

base::Result<std::string> TxEngineBatch::Get(const base::ContextPtr&, std::string_view key) {
  return tx_->GetRaw(key);
}

// Walks the keys between two bounds as the transaction sees them, upward for ("a", "c") and
// downward for ("c", "a"); equal bounds visit nothing. The callback ends the walk early by
// returning false.
base::Status TxEngineBatch::Iterate(const base::ContextPtr& ctx, std::string_view b1, std::string_view b2,
                                    const IterateFn& fn) {
  bool desc = b1 > b2;
  std::string lo(desc ? b2 : b1), hi(desc ? b1 : b2);
  if (lo == hi) return base::Ok();
  // The whole window is copied before the first visit, so the memory used grows with the range and
  // not with the caller's limit. In return the callback runs without mu_ and may take locks or
  // stage writes; what it stages does not show up in this walk.
  std::map<std::string, std::string> view;
  {
    if (!tx_->snapshot_) return base::Fail(ErrTxClosed);
    ASSIGN_OR_RETURN(auto it, tx_->snapshot_->NewIterator(lo, hi));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ASSIGN_OR_RETURN(auto v, it->value());
      view.emplace(std::string(it->key()), std::string(v));
    }
    RETURN_IF_ERROR(it->status());
    it->Close();
  }
  {
    std::lock_guard lk(tx_->mu_);
    for (const auto& k : deleted_set_) {
      if (InWindow(k, lo, hi)) view.erase(k);
    }
    // Staged values replace those of the snapshot, and keys new in this transaction fall into
    // their sorted place in the map.
    for (const auto& [k, v] : write_set_) {
      if (InWindow(k, lo, hi)) view[k] = v;
    }
  }
  auto visit = [&](const std::string& k, const std::string& v) -> base::Result<bool> {
    if (ctx->Done()) return base::Fail(ctx->Err());
    return fn(k, v);
  };
  if (desc) {
    for (auto it = view.rbegin(); it != view.rend(); ++it) {
      ASSIGN_OR_RETURN(bool go, visit(it->first, it->second));
      if (!go) break;
    }
  } else {
    for (const auto& [k, v] : view) {
      ASSIGN_OR_RETURN(bool go, visit(k, v));
      if (!go) break;
    }
  }
  return base::Ok();
}

// TxContext

TxContext::TxContext(std::shared_ptr<DatabaseImpl> db, base::ContextPtr ctx,
                     std::unique_ptr<StoreSnapshot> snap, EngineBatchPtr batch)
    : db_(std::move(db)),
      ctx_(std::move(ctx)),
      snapshot_(std::move(snap)),
      tx_batch_(std::make_shared<TxEngineBatch>(this, std::move(batch))),
      held_(&db_->hub()) {}

// A transaction dropped without a commit gives back its locks and snapshot here; after Commit or
// Rollback this does nothing.
TxContext::~TxContext() {
  (void)Rollback();
}

base::Result<TransactionPtr> DatabaseImpl::Transact(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto tx, NewTx(ctx));
  return TransactionPtr(std::move(tx));
}

base::Result<std::shared_ptr<TxContext>> DatabaseImpl::NewTx(const base::ContextPtr& ctx) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto snap = engine_->Snapshot();
  if (!snap) return base::Fail(WrapError(snap.error(), "failed to create transaction snapshot"));
  auto batch = engine_->EngineBatch(0);
  // No transaction owns the snapshot yet, so it has to be closed by hand on this path.
  if (!batch) {
    (*snap)->Close();
    return base::Fail(WrapError(batch.error(), "failed to create transaction batch"));
  }
  auto tx = std::make_shared<TxContext>(shared_from_this(), ctx, std::move(*snap), std::move(*batch));
  tx->LogInfo("database.Transact");
  return tx;
}

base::Result<AtomicModifierPtr> TxContext::Atomic() {
  RETURN_IF_ERROR(CheckOpen(nullptr));
  return NewAtomicModifier(db_, shared_from_this());
}

// A finished transaction reports ErrTxClosed even if its context has ended as well. The call's own
// context may be null, which leaves the transaction's context as the only one checked.
base::Status TxContext::CheckOpen(const base::ContextPtr& ctx) {
  {
    std::lock_guard lk(mu_);
    if (done_) return base::Fail(ErrTxClosed);
  }
  if (ctx_->Done()) return base::Fail(ctx_->Err());
  if (ctx && ctx->Done()) return base::Fail(ctx->Err());
  return base::Ok();
}

// Polls instead of queueing for the lock. The pauses double from 100 µs to 6.4 ms and then stay at
// 10 ms, which makes about 26 tries within the 200 ms. The lock is tried before the clock is read,
// so at least one try is made.
base::Status TxContext::TryOutOfOrder(const base::ContextPtr& ctx, CtxRWLock& mu, bool exclusive) {
  auto give_up = std::chrono::steady_clock::now() + kOutOfOrderPatience;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (mu.TryLock(exclusive)) return base::Ok();
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (std::chrono::steady_clock::now() >= give_up) return base::Fail(ErrLockOrderConflict);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

// Takes the collection's lock shared and the stripe of each id exclusively, leaving out those
// already held; with no ids only the collection is locked. Either all of them are added to the
// transaction, or the call fails and the transaction is rolled back. Must be called without mu_,
// which it takes itself.
base::Status TxContext::AcquireDocuments(const base::ContextPtr& ctx, const std::string& coll,
                                         const std::vector<std::string>& ids) {
  RETURN_IF_ERROR(CheckOpen(ctx));
  bool own_coll;
  std::vector<uint32_t> fresh;
  std::string max_coll;
  uint32_t max_stripe = 0;
  bool have_stripes;
  {
    std::lock_guard lk(mu_);
    own_coll = owned_colls_.contains(coll);
    for (const auto& id : ids) {
      if (id.empty()) continue;
      uint32_t s = db_->hub().StripeIdx(coll, id);
      if (!std::binary_search(owned_stripes_.begin(), owned_stripes_.end(), s)) fresh.push_back(s);
    }
    if (!owned_colls_.empty()) max_coll = *owned_colls_.rbegin();
    have_stripes = !owned_stripes_.empty();
    if (have_stripes) max_stripe = owned_stripes_.back();
  }
  if (own_coll && fresh.empty()) return base::Ok();
  std::sort(fresh.begin(), fresh.end());
  // Two ids can fall on the same stripe. Without this the second attempt would wait for a lock
  // this very call holds.
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());

  // The lock-wait context: the call's deadline, else the transaction's, else 30 seconds. Made
  // only when a lock is not free at once (a timer per write would cost more than the write).
  base::ContextPtr wait;
  base::CancelFunc cancel = [] {};
  auto wait_ctx = [&]() -> const base::ContextPtr& {
    if (wait) return wait;
    if (ctx->Deadline()) {
      wait = ctx;
    } else if (ctx_->Deadline()) {
      wait = ctx_;
    } else {
      // Derived from the transaction's context, so cancelling the transaction also ends the wait.
      std::tie(wait, cancel) = base::Context::WithTimeout(ctx_, std::chrono::seconds(30));
    }
    return wait;
  };
  auto take = [&](CtxRWLock& mu, bool exclusive, bool in_order) -> base::Status {
    if (mu.TryLock(exclusive)) return base::Ok();
    return in_order ? mu.Lock(wait_ctx(), exclusive) : TryOutOfOrder(wait_ctx(), mu, exclusive);
  };

  // Locks above everything already held keep the global order and may wait; a lock below
  // something held could close a cycle with a transaction that took them the other way, so it
  // is only tried, with back-off.
  base::Status st = base::Ok();
  // Locks taken by this call stay out of held_ until all of them are in hand, so a failure part
  // way has to release them from this list.
  std::vector<std::pair<CtxRWLock*, bool>> taken;
  auto undo = [&] {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) it->first->Unlock(it->second);
  };
  if (!own_coll) {
    CtxRWLock& mu = db_->hub().CollMutex(coll);
    // Collections come before stripes in the order, and by name among themselves. Holding only
    // "jobs", the transaction may wait for "users" but merely tries "apps"; once it holds any
    // stripe, each further collection is only tried.
    bool in_order = (max_coll.empty() || coll > max_coll) && !have_stripes;
    st = take(mu, false, in_order);
    if (st) taken.emplace_back(&mu, false);
  }
  for (size_t i = 0; st && i < fresh.size(); ++i) {
    CtxRWLock& mu = db_->hub().Stripe(fresh[i]);
    // With 40 as the highest stripe held and 12 and 57 wanted, 12 is only tried while 57 may wait.
    // The new stripes are sorted, so they are in order among themselves.
    bool in_order = !have_stripes || fresh[i] > max_stripe;
    st = take(mu, true, in_order);
    if (st) taken.emplace_back(&mu, true);
  }
  cancel();
  // Both steps are needed: undo frees what this call took, and Rollback frees what held_ had
  // before. Later calls on the transaction then get ErrTxClosed.
  if (!st) {
    undo();
    (void)Rollback();
    return base::Fail(WrapError(st.error(), "failed to acquire transaction document locks"));
  }
  std::lock_guard lk(mu_);
  if (!own_coll) {
    // The mutex is already locked; the handle only records it, so that held_ releases it with the
    // rest.
    LockHandle h(&db_->hub());
    h.AddCollection(coll, false);
    held_.Adopt(std::move(h));
    owned_colls_.insert(coll);
  }
  for (uint32_t s : fresh) held_.AddStripe(s, true);
  // Both ascending and disjoint: one merge keeps the owned list sorted (a tree node per stripe
  // was a tenth of locking a bulk insert's thousand stripes).
  const size_t had = owned_stripes_.size();
  // For example 3, 9 with 5 appended is merged into 3, 5, 9. The order matters to the binary
  // search above and to back() being the highest stripe.
  owned_stripes_.insert(owned_stripes_.end(), fresh.begin(), fresh.end());
  std::inplace_merge(owned_stripes_.begin(), owned_stripes_.begin() + static_cast<ptrdiff_t>(had),
                     owned_stripes_.end());
  owned_stripes_.erase(std::unique(owned_stripes_.begin(), owned_stripes_.end()), owned_stripes_.end());
  return base::Ok();
}

// Staged deletions and writes win over the snapshot, so the transaction reads its own changes and
// otherwise the state at its start. Takes no document lock; callers that need one take it first.
base::Result<std::string> TxContext::GetRaw(std::string_view key) {
  {
    std::lock_guard lk(mu_);
    if (done_) return base::Fail(ErrTxClosed);
    if (tx_batch_->deleted_set_.contains(key)) return base::Fail(ErrNotFound);
    if (auto it = tx_batch_->write_set_.find(key); it != tx_batch_->write_set_.end()) return it->second;
  }
  return snapshot_->Get(key);
}

// Tells a deleted key apart from one the transaction never touched, which GetRaw reports alike
// when the snapshot lacks the key. Both flags false means untouched, and the caller has to look
// elsewhere.
TxContext::Staged TxContext::StagedRaw(std::string_view key) {
  std::lock_guard lk(mu_);
  if (tx_batch_->deleted_set_.contains(key)) return {"", false, true};
  if (auto it = tx_batch_->write_set_.find(key); it != tx_batch_->write_set_.end())
    return {it->second, true, false};
  return {};
}

// A document that is missing, expired or does not match the condition gives the same ErrNotFound.
// Its lock is kept in each case, so another transaction cannot create or change it before this one
// ends.
base::Result<DocumentPtr> TxContext::GetDocument(const base::ContextPtr& ctx, const std::string& coll,
                                                 const std::string& id, const ConditionGroupPtr& cond) {
  RETURN_IF_ERROR(AcquireDocuments(ctx, coll, {id}));
  ASSIGN_OR_RETURN(std::string raw, GetRaw(DocKey(coll, id)));
  auto doc = DecodeStoredDocument(raw);
  if (!doc) return base::Fail(WrapError(doc.error(), "failed to decode document"));
  if ((*doc)->Expired()) return base::Fail(ErrNotFound);
  if (cond) {
    ASSIGN_OR_RETURN(bool ok, db_->MatchCondition(coll, (*doc)->Map(), cond));
    if (!ok) return base::Fail(ErrNotFound);
  }
  return *doc;
}

// Deltas only add up here, for example +3 and -1 to +2, and reach the database's counters when
// Commit succeeds; a rollback leaves them unused.
void TxContext::AddCounterDelta(const std::string& coll, int64_t delta) {
  if (delta == 0) return;
  std::lock_guard lk(mu_);
  counter_delta_[coll] += delta;
}

base::Result<std::vector<std::string>> TxContext::WriteMany(const base::ContextPtr& ctx, const SetOptionsPtr& opts,
                                                           const std::string& coll,
                                                           std::vector<std::string> bodies,
                                                           std::vector<std::string> ids) {
  // One call for all ids, so the stripes are sorted together before any is taken.
  RETURN_IF_ERROR(AcquireDocuments(ctx, coll, ids));
  // Inserts ask the committed store about every key in one pass (under the keys' locks, so
  // the answer holds) instead of a read per document. A failure leaves it to those reads.
  std::vector<bool> absent;
  if (opts && opts->Mode() == SetMode::Insert && ids.size() > 1) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(DocKey(coll, id));
    if (auto found = db_->store().ExistsMany(ctx, keys)) {
      absent.resize(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) absent[i] = !(*found)[i];
    }
  }
  // Worked out once for the whole list, as the options and the collection are the same for each
  // document.
  const DatabaseImpl::WritePlan plan = db_->PlanWrite(opts, coll);
  int64_t added = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const bool known_absent = !absent.empty() && absent[i];
    auto r = db_->WriteWithBatch(ctx, plan, coll, *tx_batch_, std::move(bodies[i]), this, ids[i], known_absent);
    if (!r) {
      AddCounterDelta(coll, added);  // the documents staged so far count when the caller commits
      return base::Fail(r.error());
    }
    if (!r->existed) ++added;
  }
  AddCounterDelta(coll, added);
  return ids;
}

base::Result<TransactionalCollectionPtr> TxContext::Collection(const std::string& name) {
  RETURN_IF_ERROR(CheckOpen(nullptr));
  // Registers the collection when it is new (outside the transaction).
  RETURN_IF_ERROR(db_->Collection(name));
  return TransactionalCollectionPtr(std::make_shared<TxCollection>(shared_from_this(), name));
}

// Call once, with mu_ held and after the engine batch has been committed or rolled back: unlocking
// sooner would let another writer at documents whose outcome is still open.
void TxContext::Release() {
  if (snapshot_) snapshot_->Close();
  held_.Unlock();
}

// Ends the transaction whatever the result: after a failed commit it cannot be tried again.
base::Status TxContext::Commit() {
  // If the context ended before the commit, the batch is dropped and the context's error returned.
  // A transaction that was already finished has nothing to release and just gets ErrTxClosed.
  if (auto st = CheckOpen(nullptr); !st) {
    std::lock_guard lk(mu_);
    if (!done_) {
      done_ = true;
      (void)tx_batch_->inner_->Rollback();
      Release();
    }
    return st;
  }
  auto st = tx_batch_->inner_->Commit(ctx_);
  {
    std::lock_guard lk(mu_);
    // Applied while the document locks are still held, so the next writer of these documents
    // starts from counters that include this commit.
    if (st) db_->ApplyCounterDeltas(counter_delta_);
    done_ = true;
    Release();
  }
  if (!st) return base::Fail(WithCause(ErrTxCommitFailed, st.error()));
  LogInfo("txContext.Commit");
  return base::Ok();
}

// Costs no id when info logging is off. Otherwise the lines of one transaction share the id drawn
// for the first.
void TxContext::LogInfo(std::string_view fn) {
  auto e = db_->logger()->Inf();
  if (!e.Enabled()) return;
  // The id is only for log lines: drawn when the first line is written.
  if (id_.empty()) id_ = db_->NewID();
  e.Svc("ostreldb").Str("DB", db_->name()).Fn(fn).Str("tx", id_).Write();
}

base::Status TxContext::Rollback() {
  {
    std::lock_guard lk(mu_);
    if (done_) return base::Ok();
    // Set before the batch is dropped, so a second Rollback returns at once and other calls see
    // the transaction as closed while this one finishes. The locks go only after the batch.
    done_ = true;
  }
  auto st = tx_batch_->inner_->Rollback();
  {
    std::lock_guard lk(mu_);
    Release();
  }
  LogInfo("txContext.Rollback");
  return st;
}

}  // namespace ostrel::db::docs
