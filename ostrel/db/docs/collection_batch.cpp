/*
 * Stages writes and deletes of one collection in an engine batch and commits them together, or in
 * groups when a threshold is set. A write takes the document's locks, changes the engine batch,
 * adjusts a pending count and then passes through Step, which may commit early. Locks are kept
 * until Commit, Rollback or destruction, and after that writes are refused. An error recorded by a
 * write blocks further commits, so the final Commit rolls back whatever is still pending. Reads go
 * through the same engine batch and therefore see its own uncommitted writes.
 */
#include "ostrel/db/docs/collection_batch.h"

#include <mutex>
#include <set>

#include "ostrel/db/cursor.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

// Shared state is guarded by mu_ in the write and end methods, and the private helpers they call
// expect it to be held already. ended_ goes from false to true once and never back.
class CollBatch final : public Batch {
 public:
  // id_ and held_ are built from the member db_, because the parameter has been moved from by
  // then. Members are initialised in declaration order, so db_ must stay declared before them.
  CollBatch(base::ContextPtr ctx, std::shared_ptr<DatabaseImpl> db, std::string coll, int auto_commit,
            EngineBatchPtr batch)
      : ctx_(std::move(ctx)),
        db_(std::move(db)),
        coll_(std::move(coll)),
        auto_commit_(auto_commit),
        batch_(std::move(batch)),
        id_(db_->NewID()),
        held_(&db_->hub()) {}
  // A batch dropped without Commit or Rollback discards its writes and frees its locks.
  ~CollBatch() override { (void)Rollback(); }

  // The batch's id in the log entries.
  const std::string& id() const { return id_; }

  // Ends the batch whatever the outcome: ended_ is set before the attempt, so after a failed
  // commit a second Commit gives ErrEngineClosed and Rollback does nothing.
  base::Status Commit() override {
    std::lock_guard lk(mu_);
    if (ended_) return base::Fail(ErrEngineClosed);
    ended_ = true;
    // Frees the document locks on every way out. It is declared after lk, so it is destroyed
    // first, while mu_ is still held, and only once the engine commit or rollback has finished.
    struct Release {
      CollBatch& b;
      ~Release() { b.ReleaseLocks(); }
    } release{*this};
    // One recorded error is enough to discard everything pending. Groups that an earlier automatic
    // commit wrote are not undone.
    if (!errors_.empty()) {
      db_->LogErr("batch.Commit", "batch.hasErrors", ErrBatchHasErrors).Str("batchPrivateID", id_).Write();
      (void)batch_->Rollback();
      return base::Fail(ErrBatchHasErrors);
    }
    RETURN_IF_ERROR(CommitPending("batch.Commit"));
    db_->LogAt(db_->logger()->Inf(), "batch.Commit", "engineBatch.Commit")
        .Str("batchPrivateID", id_)
        .Num("written", written_)
        .Comment("Committed batch for collection %s", coll_.c_str())
        .Write();
    return base::Ok();
  }

  // Succeeds without doing anything on an ended batch, which lets the destructor call it after
  // Commit. The engine batch is discarded before the locks are freed.
  base::Status Rollback() override {
    std::lock_guard lk(mu_);
    if (ended_) return base::Ok();
    ended_ = true;
    auto st = batch_->Rollback();
    ReleaseLocks();
    return st;
  }

  std::vector<base::Error> Errors() override {
    std::lock_guard lk(mu_);
    return errors_;
  }

  // Deleting a missing document succeeds, but changes no count and does not move the batch towards
  // its commit threshold.
  base::Status Delete(const std::string& id) override {
    std::lock_guard lk(mu_);
    RETURN_IF_ERROR(CheckOpen());
    if (auto st = Acquire(id); !st)
      return Record(WrapError(st.error(), "failed to acquire batch document lock"));
    auto gone = DeleteStep(id);
    if (!gone) {
      auto err = WrapError(gone.error(), "failed to delete document");
      db_->LogErr("batch.Delete", "db.deleteWithBatch", err).Str("batchPrivateID", id_).Write();
      return Record(err);
    }
    if (*gone) {
      --delta_;
      return Step();
    }
    return base::Ok();
  }

  // Looks only for the key and does not decode the document, so an expired document that is still
  // stored answers true here while Get reports ErrNotFound.
  base::Result<bool> Exists(const std::string& id) override {
    auto r = batch_->Exists(ctx_, DocKey(coll_, id));
    return r;
  }

  // Missing, expired and not matching the condition all come back as ErrNotFound; other failures
  // are wrapped with the step that failed.
  base::Result<DocumentPtr> Get(const std::string& id, const ConditionGroupPtr& cond) override {
    auto raw = batch_->Get(ctx_, DocKey(coll_, id));
    if (!raw) {
      if (IsError(raw.error(), ErrNotFound)) return base::Fail(ErrNotFound);
      return base::Fail(WrapError(raw.error(), "failed to get document from engine batch"));
    }
    auto doc = DecodeStoredDocument(*raw);
    if (!doc) return base::Fail(WrapError(doc.error(), "failed to decode document"));
    if ((*doc)->Expired()) return base::Fail(ErrNotFound);
    if (cond) {
      ASSIGN_OR_RETURN(bool ok, db_->MatchCondition(coll_, (*doc)->Map(), cond));
      if (!ok) return base::Fail(ErrNotFound);
    }
    return *doc;
  }
  base::Status GetAndDecode(const std::string& id, nakku::Json& target,
                            const ConditionGroupPtr& cond) override {
    ASSIGN_OR_RETURN(auto doc, Get(id, cond));
    return doc->Decode(target);
  }
  base::Result<std::string> GetJSON(const std::string& id, const ConditionGroupPtr& cond) override {
    ASSIGN_OR_RETURN(auto doc, Get(id, cond));
    return doc->JSON();
  }

  base::Result<CursorPtr> GetMany(GetByCond by, const JsonTexts& texts) override {
    int64_t hard = db_->ResultSetHardLimit();
    // A list of ids is already bounded by its own length, so it gets limit 0, meaning no limit.
    // The other selections are held to the hard limit.
    return Many("batch.GetMany", by, 0, by == GetByCond::IDs ? 0 : hard, texts);
  }
  base::Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                    const JsonTexts& texts) override {
    int64_t hard = db_->ResultSetHardLimit();
    // A positive hard limit also applies when the caller asks for no limit. With a hard limit of
    // 100, limits of 0 and 500 both become 100, while 20 stays 20.
    if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
    return Many("batch.GetManyEx", by, skip, limit, texts);
  }

  base::Result<std::string> Insert(const nakku::Json& v) override { return Set(Mode(SetMode::Insert), v); }
  base::Result<std::string> InsertJSON(std::string_view j) override {
    return SetJSON(Mode(SetMode::Insert), j);
  }
  base::Result<std::string> Update(const nakku::Json& v) override { return Set(Mode(SetMode::Update), v); }
  base::Result<std::string> UpdateJSON(std::string_view j) override {
    return SetJSON(Mode(SetMode::Update), j);
  }
  base::Result<std::string> Upsert(const nakku::Json& v) override { return Set(Mode(SetMode::Upsert), v); }
  base::Result<std::string> UpsertJSON(std::string_view j) override {
    return SetJSON(Mode(SetMode::Upsert), j);
  }

  base::Result<std::string> Set(const SetOptionsPtr& opts, const nakku::Json& value) override {
    auto text = nakku::EncodeJSON(value);
    if (!text) {
      auto err = WrapError(text.error(), "failed to encode object to JSON");
      db_->LogErr("batch.Set", "nakku.EncodeJSON", err).Str("batchPrivateID", id_).Write();
      return base::Fail(err);
    }
    return SetJSON(opts, *text);
  }

  // The one path by which documents are written: Insert, Update, Upsert and Set all end here. Null
  // options fall back to SetOpt().
  base::Result<std::string> SetJSON(const SetOptionsPtr& opts_in, std::string_view json) override {
    std::lock_guard lk(mu_);
    RETURN_IF_ERROR(CheckOpen());
    auto opts = opts_in ? opts_in : SetOpt();
    std::string body(json);
    // The id has to be known before the lock can be taken, since it selects the stripe.
    auto id = db_->NormalizeID(body, opts->Mode() == SetMode::Update);
    if (!id) return Record(WrapError(id.error(), "failed to normalize JSON document"));
    if (auto st = Acquire(*id); !st)
      return Record(WrapError(st.error(), "failed to acquire batch document lock"));
    auto w = db_->SetJsonInternalWithBatch(ctx_, opts, coll_, *batch_, std::move(body), nullptr, *id);
    if (!w) return Record(WrapError(w.error(), "failed to set JSON document"));
    // Only a document that was not there before raises the count; overwriting one leaves delta_
    // alone.
    if (!w->existed) ++delta_;
    RETURN_IF_ERROR(Step());
    return w->id;
  }

 private:
  static SetOptionsPtr Mode(SetMode m) {
    auto o = SetOpt();
    o->WithMode(m);
    return o;
  }

  // Writes after the end would take locks nobody releases.
  base::Status CheckOpen() const {
    if (ended_) return base::Fail(ErrEngineClosed);
    return base::Ok();
  }

  // Keeps a copy for Errors() and returns the same error to the caller. Once something is recorded
  // here, neither Step nor Commit commits again.
  std::unexpected<base::Error> Record(base::Error err) {
    errors_.push_back(err);
    return base::Fail(std::move(err));
  }

  // The collection's lock shared and the document's stripe exclusive, kept until the end.
  base::Status Acquire(const std::string& id) {
    uint32_t stripe = db_->hub().StripeIdx(coll_, id);
    // Several ids can fall on one stripe, so a new id may need no further lock. What the batch
    // already owns is not requested again.
    if (own_coll_ && stripes_.contains(stripe)) return base::Ok();
    LockHandle h(&db_->hub());
    if (!own_coll_) h.AddCollection(coll_, false);
    if (!stripes_.contains(stripe)) h.AddStripe(stripe, true);
    base::ContextPtr wait = ctx_;
    // Starts as a no-op, so it can be called below whether or not a timeout was set up.
    base::CancelFunc cancel = [] {};
    // Locks pile up in the order the documents are written, so two batches may each wait for the
    // other. A context without a deadline is given 30 seconds per acquisition so that such a wait
    // ends.
    if (!ctx_->Deadline())
      std::tie(wait, cancel) = base::Context::WithTimeout(ctx_, std::chrono::seconds(30));
    auto st = h.Lock(wait);
    cancel();
    if (!st) return st;
    // Ownership is noted only after Lock succeeds, and the handle is merged into held_, which
    // otherwise would not outlive this call.
    own_coll_ = true;
    stripes_.insert(stripe);
    held_.Adopt(std::move(h));
    return base::Ok();
  }

  void ReleaseLocks() {
    held_.Unlock();
    // The handle, own_coll_ and stripes_ are reset together, since Acquire relies on the last two
    // to tell what is held.
    held_ = LockHandle(&db_->hub());
    own_coll_ = false;
    stripes_.clear();
  }

  // Stages the removal of the document as the batch sees it (its own pending writes first), so
  // the index entries removed are those of the version actually pending. False when there is
  // nothing to delete.
  base::Result<bool> DeleteStep(const std::string& id) {
    std::string key = DocKey(coll_, id);
    auto raw = batch_->Get(ctx_, key);
    if (!raw) {
      if (IsError(raw.error(), ErrNotFound)) return false;
      return base::Fail(WrapError(raw.error(), "failed to get document for deletion"));
    }
    if (auto up = db_->IndexesFor(coll_)) {
      auto doc = DecodeStoredDocument(*raw);
      DocumentMap m;
      // A stored value that cannot be decoded does not stop the deletion; the indices are then
      // given a null map instead of the fields.
      if (doc) m = (*doc)->Map();
      if (auto st = up->RemoveDocument(id, doc ? &m : nullptr, *batch_); !st) {
        return base::Fail(WrapError(st.error(), "failed to remove document from indices"));
      }
    }
    // Expiry records are staged for removal in the same batch, so they go together with the
    // document.
    db_->DeleteTTLItemsWithBatch(ctx_, key, *batch_);
    RETURN_IF_ERROR(batch_->Delete(key));
    return true;
  }

  // One document operation done: with a threshold, commit whole documents every so often.
  base::Status Step() {
    ++pending_;
    // With auto_commit_ at 2, the first write leaves pending_ at 1 and returns; the second makes
    // it 2 and commits both. Recorded errors hold this back, so later writes stay pending.
    if (auto_commit_ <= 0 || pending_ < auto_commit_ || !errors_.empty()) return base::Ok();
    RETURN_IF_ERROR(CommitPending("batch.autoCommit"));
    // A committed engine batch takes no more writes: the rest go to a fresh one.
    auto next = db_->engine()->EngineBatch(0);
    if (!next) return base::Fail(WrapError(next.error(), "failed to create new batch writer after commit"));
    batch_ = std::move(*next);
    return base::Ok();
  }

  base::Status CommitPending(std::string_view fn) {
    if (auto st = batch_->Commit(ctx_); !st) {
      auto err = WrapError(st.error(), "failed to commit batch");
      db_->LogErr(fn, "engineBatch.Commit", err).Str("batchPrivateID", id_).Write();
      return base::Fail(err);
    }
    // The counter moves only after the engine has accepted the batch. Three new documents and one
    // deletion add 2; the change may also be negative.
    db_->counters().Inc(coll_, delta_);
    written_ += delta_;
    delta_ = 0;
    pending_ = 0;
    return base::Ok();
  }

  // Gathers the documents first and builds the cursor from them, so skip and limit are applied
  // here, across all texts together.
  base::Result<CursorPtr> Many(std::string_view fn, GetByCond by, int64_t skip, int64_t limit,
                               const JsonTexts& texts) {
    DatabaseImpl::Found found;
    // Returns false to stop the walk, which happens once the limit is reached. Undecodable and
    // expired documents are passed over without using up skip.
    auto add = [&](std::string_view key, std::string_view value) {
      auto doc = DecodeStoredDocument(value);
      if (!doc || (*doc)->Expired()) return true;
      if (skip > 0) {
        --skip;
        return true;
      }
      found.Add(ExtractDocumentID(key), *doc);
      return limit <= 0 || static_cast<int64_t>(found.size()) < limit;
    };
    auto walk = [&](const std::string& lo, const std::string& hi, bool reverse) -> base::Status {
      // A false from add ends only the current walk; this check stops the next prefix from adding
      // one more document to a full result.
      if (limit > 0 && static_cast<int64_t>(found.size()) >= limit) return base::Ok();
      return batch_->Iterate(
          ctx_, reverse ? hi : lo, reverse ? lo : hi,
          [&](std::string_view k, std::string_view v) -> base::Result<bool> { return add(k, v); });
    };
    std::string p = CollDocPrefix(coll_);
    base::Status st = base::Ok();
    switch (by) {
      case GetByCond::IDs:
        for (const auto& id : texts) {
          auto raw = batch_->Get(ctx_, DocKey(coll_, id));
          if (!raw) {
            if (IsError(raw.error(), ErrNotFound)) continue;
            st = base::Fail(WrapError(raw.error(), "failed to get document {}", id));
            break;
          }
          if (!add(DocKey(coll_, id), *raw)) break;
        }
        break;
      case GetByCond::Prefixes:
      case GetByCond::PrefixesReverse:
        for (const auto& pre : texts) {
          // The trailing 0xFF byte puts the upper bound after the keys that begin with the prefix.
          st = walk(p + pre, p + pre + "\xFF", by == GetByCond::PrefixesReverse);
          if (!st) break;
        }
        break;
      case GetByCond::Range:
      case GetByCond::RangeReverse:
        if (texts.size() != 2) {
          auto err = NewError(by == GetByCond::Range
                                  ? "GetByRange requires exactly 2 strings (start and end)"
                                  : "GetByRangeReverse requires exactly 2 strings (start and end)");
          db_->LogErr(fn, by == GetByCond::Range ? "GetByRange" : "GetByRangeReverse", err).Write();
          return base::Fail(err);
        }
        // The end text is extended the same way, so a range from "a" to "c" takes in "c" and also
        // ids such as "c1".
        st = walk(p + texts[0], p + texts[1] + "\xFF", by == GetByCond::RangeReverse);
        break;
      default:
        return base::Fail(NewError(fmt::format("invalid GetByCond value: {}", static_cast<int>(by))));
    }
    if (!st) {
      auto err = WrapError(st.error(), "failed to retrieve documents");
      db_->LogErr(fn, "getMany", err).Write();
      return base::Fail(err);
    }
    return NewCursor(std::move(found), CursorSource{coll_, db_->name()},
                     db_->logger());
  }

  base::ContextPtr ctx_;
  std::shared_ptr<DatabaseImpl> db_;
  std::string coll_;
  int auto_commit_;
  EngineBatchPtr batch_;
  std::string id_;

  // Guards the fields below and the use of batch_ by the write and end methods.
  std::recursive_mutex mu_;
  bool ended_ = false;
  std::vector<base::Error> errors_;
  int64_t delta_ = 0;    // count change not yet committed
  int64_t written_ = 0;  // count change committed
  int pending_ = 0;      // document operations not yet committed
  LockHandle held_;
  bool own_coll_ = false;
  // Stripe numbers rather than ids, so the set can be smaller than the number of documents
  // touched.
  std::set<uint32_t> stripes_;
};

}  // namespace

base::Result<BatchPtr> NewCollBatch(const base::ContextPtr& ctx, std::shared_ptr<DatabaseImpl> db,
                                    const std::string& coll, int autoCommit) {
  if (db->closed()) return base::Fail(ErrEngineClosed);
  auto batch = db->engine()->EngineBatch(0);
  if (!batch) {
    db->LogErr("newCollBatch", "engine.EngineBatch", batch.error()).Str("Coll", coll).Write();
    return base::Fail(batch.error());
  }
  auto b = std::make_shared<CollBatch>(ctx, db, coll, autoCommit, std::move(*batch));
  db->LogAt(db->logger()->Inf(), "newCollBatch", "engine.EngineBatch")
      .Str("Coll", coll)
      .Str("batchPrivateID", b->id())
      .Comment("Created new batch for collection %s", coll.c_str())
      .Write();
  return BatchPtr(b);
}

}  // namespace ostrel::db::docs
