// The collection handle: names the collection and hands every operation to the database.
#include "ostrel/db/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/write_family.h"
#include "ostrel/errors.h"
#include "ostrel/records_json.h"

namespace ostrel::db {
namespace {

// Index administration calls go through this, so a null ctx reaches them as the background
// context; the other methods pass ctx on as they got it.
base::ContextPtr OrBg(const base::ContextPtr& ctx) { return ctx ? ctx : base::Context::Background(); }

base::Error NotYet(std::string_view what) { return NewError(fmt::format("{} is not available in this build", what)); }

// The handle holds only a name and a shared reference to the database. That reference keeps the
// database object alive after it has been closed, which is why many methods ask closed() before
// they do anything else.
class CollectionImpl final : public WriteFamily<CollectionEx> {
 public:
  CollectionImpl(std::shared_ptr<DatabaseImpl> db, std::string name) : db_(std::move(db)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  std::string DBName() const override { return db_->name(); }

  base::Result<std::string> SetJSON(const Ctx& ctx, const SetOptionsPtr& opts, std::string_view json) override {
    return db_->SetJsonInternal(ctx, opts, name_, json);
  }
  base::Result<IDs> SetManyJSON(const Ctx& ctx, const SetOptionsPtr& opts, const JsonTexts& jsons) override {
    return db_->SetMany(ctx, opts, name_, jsons);
  }

  base::Result<bool> Exists(const Ctx& ctx, const std::string& id) override { return db_->ExistsDoc(ctx, name_, id); }
  base::Result<DocumentPtr> Get(const Ctx& ctx, const std::string& id, const ConditionGroupPtr& cond) override {
    return db_->GetDoc(ctx, name_, id, cond);
  }
  base::Result<CursorPtr> GetManyEx(const Ctx& ctx, GetByCond by, int64_t skip, int64_t limit,
                                    const JsonTexts& texts) override {
    if (db_->closed()) return Closed("GetManyEx");
    return db_->GetMany(ctx, name_, by, skip, limit, texts);
  }

  // A single delete is a one-element DeleteMany, so it runs in a transaction of its own as well.
  base::Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteMany(ctx, {id}); }
  // Opens a transaction, deletes through that transaction's view of the collection and commits
  // only when the delete succeeded. On failure the caller gets the error of the delete itself; the
  // outcome of the rollback is dropped. Since it calls Transact with ctx, a ctx that already
  // carries a transaction ends in ErrNestedTx.
  base::Status DeleteMany(const Ctx& ctx, const IDs& ids) override {
    ASSIGN_OR_RETURN(auto tx, db_->Transact(ctx));
    auto view = tx->Collection(name_);
    if (!view) {
      (void)tx->Rollback();
      return base::Fail(view.error());
    }
    // Exactly one id takes the view's Delete; several ids, and an empty list too, take its
    // DeleteMany.
    auto st = ids.size() == 1 ? (*view)->Delete(ctx, ids[0]) : (*view)->DeleteMany(ctx, ids);
    if (!st) {
      (void)tx->Rollback();
      return st;
    }
    return tx->Commit();
  }

  base::Result<int64_t> Count(const Ctx& ctx, CountMode mode) override {
    if (db_->closed()) return Closed("Count");
    return db_->CountDocuments(ctx, name_, mode);
  }
  base::Result<CountBoundedResult> CountBounded(const Ctx& ctx, int64_t skip, int64_t limit) override {
    if (db_->closed()) return Closed("CountBounded");
    return db_->CountDocumentsBounded(ctx, name_, skip, limit);
  }

  base::Status Drop(const Ctx& ctx) override {
    if (db_->closed()) return Closed("Drop");
    // The drop runs inside the collection's write lock and must use the context c that the lock
    // hands to the lambda, not the outer ctx.
    return db_->WithCollectionWriteLock(ctx, name_, [this](const Ctx& c) { return db_->DropCollectionLocked(c, name_); });
  }

  // Index management and queries go to the layers attached at open; batches and paging are not built yet.
  base::Result<BatchPtr> Batch(const Ctx&, int) override { return base::Fail(NotYet("collection batch")); }
  base::Status DropAllIndices(const Ctx& ctx) override {
    if (db_->closed()) return Closed("DropAllIndices");
    // The closed check comes before this one, so a closed database reports ErrEngineClosed even
    // when no index layer is attached. The other index methods that return an error keep the same
    // order.
    ASSIGN_OR_RETURN(auto admin, Admin());
    return admin->DropAllIndices(OrBg(ctx), name_);
  }
  base::Status DropIndex(const Ctx& ctx, const std::string& index) override {
    if (db_->closed()) return Closed("DropIndex");
    ASSIGN_OR_RETURN(auto admin, Admin());
    return admin->DropIndex(OrBg(ctx), name_, index);
  }
  base::Result<std::map<std::string, bool>> EnsureIndices(const std::vector<IndexDescription>& descs) override {
    if (db_->closed()) return Closed("EnsureIndices");
    ASSIGN_OR_RETURN(auto admin, Admin());
    return admin->EnsureIndices(name_, descs);
  }
  // The return type has no room for an error, so a closed database shows as a null builder that
  // callers must check for.
  QueryBuilderPtr Find() override { return db_->closed() ? nullptr : db_->NewQuery(name_); }
  // False can mean that the index does not exist, that no index layer is attached or that the
  // database is closed; nothing is logged in the last two cases. The listing and lookup methods
  // below answer empty or null in the same way.
  bool HasIndex(const std::string& index) override {
    auto admin = db_->IndexAdministration();
    return admin && !db_->closed() && admin->HasIndex(name_, index);
  }
  std::vector<IndexDescription> ListAllIndices() override {
    auto admin = db_->IndexAdministration();
    if (!admin || db_->closed()) return {};
    return admin->ListAllIndices(name_);
  }
  base::Status RebuildIndices(const Ctx& ctx, std::chrono::nanoseconds throttle) override {
    if (db_->closed()) return Closed("RebuildIndices");
    ASSIGN_OR_RETURN(auto admin, Admin());
    return admin->RebuildIndices(OrBg(ctx), name_, throttle);
  }
  base::Result<ScrollerPtr> Scroll(const Ctx&) override { return base::Fail(NotYet("scroller")); }
  base::Result<ScrollerPtr> ScrollRange(const Ctx&, const std::string&, const std::string&) override {
    return base::Fail(NotYet("scroller"));
  }
  IndicesPtr GetAllIndices() override {
    auto admin = db_->IndexAdministration();
    if (!admin || db_->closed()) return nullptr;
    return admin->GetAllIndices(name_);
  }
  IndexPtr GetIndex(const std::string& index) override {
    auto admin = db_->IndexAdministration();
    if (!admin || db_->closed()) return nullptr;
    return admin->GetIndex(name_, index);
  }

 private:
  // Turns a missing index layer into an error, for the methods that can return one. Methods with
  // plain return values call IndexAdministration themselves and test for null.
  base::Result<std::shared_ptr<IndexAdmin>> Admin() {
    auto admin = db_->IndexAdministration();
    if (!admin) return base::Fail(NotYet("index management"));
    return admin;
  }
  // Logs the refused call as well as building its error; an op of "Count" is logged as
  // "collection.Count".
  base::Error ClosedErr(std::string_view op) {
    db_->LogErr(fmt::format("collection.{}", op), "engine.check", ErrEngineClosed).Str("Coll", name_).Write();
    return ErrEngineClosed;
  }
  // An unexpected value converts to a Status and to a Result of any type, so one helper serves
  // both kinds of method.
  std::unexpected<base::Error> Closed(std::string_view op) { return base::Fail(ClosedErr(op)); }

  std::shared_ptr<DatabaseImpl> db_;
  std::string name_;
};

}  // namespace

// Looks for the collection in the counters first, then for its metadata record in the engine, and
// writes a new record only when both lack the name.
base::Result<CollectionExPtr> DatabaseImpl::Collection(const std::string& name) {
  if (closed()) return base::Fail(ErrEngineClosed);
  // The separator byte would make this collection's keys read as another collection's.
  if (name.find(kSep) != std::string::npos) {
    return base::Fail(NewError("collection name cannot contain the byte 0x1F"));
  }
  LogAt(logger_->Trc(), "Collection", "start").Str("Collection", name).Write();
  // The destructor writes the "end" trace on every return path below, errors included. It keeps a
  // raw pointer and a reference, which is enough because it dies before this call returns. Calls
  // refused above write neither trace.
  struct EndTrace {
    DatabaseImpl* db;
    const std::string& name;
    ~EndTrace() { db->LogAt(db->logger()->Trc(), "Collection", "end").Str("Collection", name).Write(); }
  } end_trace{this, name};
  // shared_from_this needs the database to be owned by a shared_ptr already.
  auto handle = std::make_shared<CollectionImpl>(shared_from_this(), name);
  // A name with a counter is known to be registered, which saves the engine read.
  if (counters_.Exists(name)) return CollectionExPtr(handle);
  auto got = engine_->Get(base::Context::Background(), CollMetaKey(name));
  if (got) return CollectionExPtr(handle);
  // Only ErrNotFound may lead to creation. Treating another read error as absence could overwrite
  // an existing record with a fresh one carrying a new time.
  if (!IsError(got.error(), ErrNotFound)) {
    auto err = WrapError(got.error(), "failed to load collection metadata");
    LogErr("collection.newCollection", "engine.Get", err).Str("Coll", name).Write();
    return base::Fail(err);
  }
  auto text = nakku::EncodeJSON(CollectionMeta{name, Time::Now()});
  if (!text) return base::Fail(WrapError(text.error(), "failed to encode collection metadata"));
  if (auto st = engine_->Put(base::Context::Background(), CollMetaKey(name), *text); !st) {
    auto err = WrapError(st.error(), "failed to store collection metadata");
    LogErr("collection.newCollection", "engine.Put", err).Str("Coll", name).Write();
    return base::Fail(err);
  }
  // The counter is set only after the record is stored. Set earlier, a failed Put would leave a
  // name that passes the Exists check above on the next call and never gets its record.
  counters_.Set(name, 0);
  LogAt(logger_->Dbg(), "collection.newCollection", "created").Str("Coll", name).Write();
  return CollectionExPtr(handle);
}

}  // namespace ostrel::db
