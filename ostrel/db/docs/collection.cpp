// The collection handle: names the collection and hands every operation to the database.
#include "ostrel/db/docs/collection_batch.h"
#include "ostrel/db/docs/collection_scroller.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/write_family.h"
#include "ostrel/errors.h"
#include "ostrel/records_json.h"

namespace ostrel::db::docs {
namespace {

// Holds no document state of its own: operations pass name_ on to the database, to its index
// layer, or to a batch or scroller built on the same database. Many methods ask closed() first and
// answer through Closed, which logs the refusal. Failed index changes return through Failed and
// successful ones are noted through Info, so those log entries carry the collection name in the
// Coll field.
class CollectionImpl final : public WriteFamily<CollectionEx> {
 public:
  CollectionImpl(std::shared_ptr<DatabaseImpl> db, std::string name)
      : db_(std::move(db)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  std::string DBName() const override { return db_->name(); }

  base::Result<std::string> SetJSON(const Ctx& ctx, const SetOptionsPtr& opts,
                                    std::string_view json) override {
    return db_->SetJsonInternal(ctx, opts, name_, json);
  }
  base::Result<IDs> SetManyJSON(const Ctx& ctx, const SetOptionsPtr& opts, const JsonTexts& jsons) override {
    return db_->SetMany(ctx, opts, name_, jsons);
  }

  base::Result<bool> Exists(const Ctx& ctx, const std::string& id) override {
    return db_->ExistsDoc(ctx, name_, id);
  }
  base::Result<DocumentPtr> Get(const Ctx& ctx, const std::string& id,
                                const ConditionGroupPtr& cond) override {
    return db_->GetDoc(ctx, name_, id, cond);
  }
  base::Result<CursorPtr> GetManyEx(const Ctx& ctx, GetByCond by, int64_t skip, int64_t limit,
                                    const JsonTexts& texts) override {
    if (db_->closed()) return Closed("GetManyEx");
    return db_->GetMany(ctx, name_, by, skip, limit, texts);
  }

  // Wraps the single id in a list, so that one deletion and many share the transaction handling in
  // DeleteMany.
  base::Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteMany(ctx, {id}); }
  base::Status DeleteMany(const Ctx& ctx, const IDs& ids) override {
    // One transaction spans the whole list, so the deletes are committed together or not at all.
    // If the view cannot be had or a delete fails, the transaction is rolled back before the error
    // is returned; otherwise the status of Commit is the answer.
    ASSIGN_OR_RETURN(auto tx, db_->Transact(ctx));
    auto view = tx->Collection(name_);
    if (!view) {
      (void)tx->Rollback();
      return base::Fail(view.error());
    }
    // A single id takes the view's Delete; any other size, an empty list included, goes to
    // DeleteMany.
    auto st = ids.size() == 1 ? (*view)->Delete(ctx, ids[0]) : (*view)->DeleteMany(ctx, ids);
    // The caller gets the error of the delete. The rollback's own result is dropped, so it cannot
    // hide the cause.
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
    // The drop runs inside the callback, while the collection's write lock is held, and uses the
    // context c that the lock helper passes in.
    return db_->WithCollectionWriteLock(ctx, name_,
                                        [this](const Ctx& c) { return db_->DropCollectionLocked(c, name_); });
  }

  // Index management and queries go to the database's index and query layers.
  base::Result<BatchPtr> Batch(const Ctx& ctx, int autoCommit) override {
    return NewCollBatch(ctx, db_, name_, autoCommit);
  }
  base::Status DropAllIndices(const Ctx& ctx) override {
    if (db_->closed()) return Closed("DropAllIndices");
    auto st = db_->indexes().DropAllIndices(ctx, name_);
    if (!st) return Failed("DropAllIndices", "db.dropAllIndices", st.error());
    Info("DropAllIndices", "success").Comment("Dropped all indices of collection %s", name_.c_str()).Write();
    return st;
  }
  base::Status DropIndex(const Ctx& ctx, const std::string& index) override {
    if (db_->closed()) return Closed("DropIndex");
    auto st = db_->indexes().DropIndex(ctx, name_, index);
    if (!st) return Failed("DropIndex", "db.dropIndex", st.error());
    Info("DropIndex", "success").Str("index", index).Comment("Dropped index %s", index.c_str()).Write();
    return st;
  }
  // Returns the database's map of index name to whether this call created it. With byK true and
  // byN false, one "created" entry is logged, newIndices is 1, and both names are returned.
  base::Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<IndexDescription>& descs) override {
    if (db_->closed()) return Closed("EnsureIndices");
    auto made = db_->indexes().EnsureIndices(name_, descs);
    if (!made) return Failed("EnsureIndices", "db.ensureIndices", made.error());
    int64_t fresh = 0;
    for (const auto& [index, created] : *made) {
      if (!created) continue;
      ++fresh;
      Info("EnsureIndices", "created").Comment("New index created: %s", index.c_str()).Write();
    }
    if (fresh > 0) {
      Info("EnsureIndices", "rebuild").Comment("Rebuilding indices for collection %s", name_.c_str()).Write();
    }
    Info("EnsureIndices", "success").Num("newIndices", fresh).Write();
    return made;
  }
  // Never null: on a closed database the finder's Run answers ErrEngineClosed while Eval still
  // describes the plan.
  QueryBuilderPtr Find() override { return db_->NewQuery(name_); }
  // A bool leaves no room for an error, so a closed database answers false, the same as an index
  // that does not exist.
  bool HasIndex(const std::string& index) override {
    return !db_->closed() && db_->indexes().HasIndex(name_, index);
  }
  std::vector<IndexDescription> ListAllIndices() override {
    if (db_->closed()) return {};
    return db_->indexes().ListAllIndices(name_);
  }
  base::Status RebuildIndices(const Ctx& ctx, std::chrono::nanoseconds throttle) override {
    if (db_->closed()) return Closed("RebuildIndices");
    auto st = db_->indexes().RebuildIndices(ctx, name_, throttle);
    if (!st) return Failed("RebuildIndices", "db.rebuildIndices", st.error());
    Info("RebuildIndices", "success").Comment("Rebuilt indices of collection %s", name_.c_str()).Write();
    return st;
  }
  base::Result<ScrollerPtr> Scroll(const Ctx& ctx) override { return NewScroller(ctx, db_, name_); }
  base::Result<ScrollerPtr> ScrollRange(const Ctx& ctx, const std::string& low,
                                        const std::string& high) override {
    return NewScroller(ctx, db_, name_, low, high);
  }
  // Null on a closed database, since the return type carries no error; callers must check before
  // using the result. GetIndex follows the same rule.
  IndicesPtr GetAllIndices() override {
    if (db_->closed()) return nullptr;
    return db_->indexes().GetAllIndices(name_);
  }
  IndexPtr GetIndex(const std::string& index) override {
    if (db_->closed()) return nullptr;
    return db_->indexes().GetIndex(name_, index);
  }

 private:
  // Logs the refused operation under "collection.<op>" and hands back ErrEngineClosed, which
  // callers can test for with IsError.
  base::Error ClosedErr(std::string_view op) {
    db_->LogErr(fmt::format("collection.{}", op), "engine.check", ErrEngineClosed).Str("Coll", name_).Write();
    return ErrEngineClosed;
  }
  // The unexpected wrapper converts to base::Status as well as to base::Result of any type, so
  // each closed check can return it directly.
  std::unexpected<base::Error> Closed(std::string_view op) { return base::Fail(ClosedErr(op)); }
  // Called through the WriteFamily base when a value cannot be encoded. It only writes the log
  // entry; the error is not returned from here.
  void NoteEncodeFailure(std::string_view op, const base::Error& err) override {
    db_->LogErr(fmt::format("collection.{}", op), "nakku.EncodeJSON", err).Str("Coll", name_).Write();
  }
  // A failure of the called operation, logged with the step's tag and returned unchanged.
  std::unexpected<base::Error> Failed(std::string_view op, std::string_view tag, const base::Error& err) {
    db_->LogErr(fmt::format("collection.{}", op), tag, err).Str("Coll", name_).Write();
    return base::Fail(err);
  }
  // Returns the entry unwritten, with the collection name already set. The caller adds its own
  // fields and must end with Write().
  scribbet::LogEntry Info(std::string_view op, std::string_view tag) {
    auto e = db_->LogAt(db_->logger()->Inf(), fmt::format("collection.{}", op), tag);
    e.Str("Coll", name_);
    return e;
  }

  // Shared ownership keeps the database object alive for as long as a handle exists, even after
  // the database has been closed; hence the closed() checks.
  std::shared_ptr<DatabaseImpl> db_;
  std::string name_;
};

}  // namespace

// Checks that the database is open and the name is usable before anything is traced or stored,
// then leaves the rest to NewCollection.
base::Result<CollectionExPtr> DatabaseImpl::Collection(const std::string& name) {
  if (closed()) return base::Fail(ErrEngineClosed);
  // The separator byte would make this collection's keys read as another collection's.
  if (name.find(kSep) != std::string::npos) {
    return base::Fail(NewError("collection name cannot contain the byte 0x1F"));
  }
  LogAt(logger_->Trc(), "Collection", "start").Str("Collection", name).Write();
  // Its destructor writes the "end" entry on leaving the function, whether NewCollection succeeds
  // or fails. The refusals above return before it exists, so they leave neither a start nor an end
  // entry. The name is held by reference, which is fine because the guard dies before the caller's
  // string.
  struct EndTrace {
    DatabaseImpl* db;
    const std::string& name;
    ~EndTrace() { db->LogAt(db->logger()->Trc(), "Collection", "end").Str("Collection", name).Write(); }
  } end_trace{this, name};
  return NewCollection(name);
}

// Makes the handle and registers the collection the first time it is used.
base::Result<CollectionExPtr> DatabaseImpl::NewCollection(const std::string& name) {
  constexpr std::string_view kFn = "collection.newCollection";
  LogAt(logger_->Trc(), kFn, "start")
      .Str("Coll", name)
      .Comment("Acquiring or creating collection %s", name.c_str())
      .Write();
  // Declared ahead of the several returns below, so each of them, including the error paths,
  // closes the trace with an "end" entry.
  struct EndTrace {
    DatabaseImpl* db;
    const std::string& name;
    ~EndTrace() {
      db->LogAt(db->logger()->Trc(), "collection.newCollection", "end")
          .Str("Coll", name)
          .Comment("Finished acquiring or creating collection %s", name.c_str())
          .Write();
    }
  } end_trace{this, name};
  // A new handle is made on every call, so two calls with one name give separate objects that work
  // on the same database. shared_from_this() requires the DatabaseImpl itself to be owned by a
  // shared_ptr.
  auto handle = std::make_shared<CollectionImpl>(shared_from_this(), name);
  // A name with a counter needs no look at the engine, which spares repeated calls the metadata
  // read.
  if (counters_.Exists(name)) {
    LogAt(logger_->Trc(), kFn, "known")
        .Str("Coll", name)
        .Comment("Collection %s is already known, returning existing instance", name.c_str())
        .Write();
    return CollectionExPtr(handle);
  }
  // Collection takes no context, so the metadata is read and written under the background one,
  // without a caller's deadline or cancellation.
  auto got = engine_->Get(base::Background(), CollMetaKey(name));
  // Metadata already stored means the collection was registered before; returning here keeps its
  // recorded creation time from being overwritten.
  if (got) return CollectionExPtr(handle);
  // Only ErrNotFound leads on to creation. Treating another read error as absence could replace
  // metadata that does exist.
  if (!IsError(got.error(), ErrNotFound)) {
    auto err = WrapError(got.error(), "failed to load collection metadata");
    LogErr(kFn, "engine.Get", err).Str("Coll", name).Write();
    return base::Fail(err);
  }
  auto text = nakku::EncodeJSON(CollectionMeta{name, Time::Now()});
  if (!text) {
    auto err = WrapError(text.error(), "failed to encode collection metadata");
    LogErr(kFn, "nakku.EncodeJSON", err).Str("Coll", name).Write();
    return base::Fail(err);
  }
  // The metadata is stored before the counter is set. If the Put fails, the name stays out of
  // counters_, so the next call tries the registration again instead of taking the collection as
  // known.
  if (auto st = engine_->Put(base::Background(), CollMetaKey(name), *text); !st) {
    auto err = WrapError(st.error(), "failed to store collection metadata");
    LogErr(kFn, "engine.Put", err).Str("Coll", name).Write();
    return base::Fail(err);
  }
  counters_.Set(name, 0);
  LogAt(logger_->Dbg(), kFn, "created")
      .Str("Coll", name)
      .Comment("Created new collection %s", name.c_str())
      .Write();
  return CollectionExPtr(handle);
}

}  // namespace ostrel::db::docs
