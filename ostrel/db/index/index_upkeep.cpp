/*
 * Keeps the index records of a collection in step with its documents and runs the larger jobs on
 * them: creating, dropping, rebuilding and migrating. A document write asks For for an
 * IndexUpkeep, which stages entries in the caller's batch and leaves the commit to the caller. The
 * larger jobs open batches of their own, and their public wrappers invalidate cache_ afterwards so
 * that the next reader loads the stored definitions. Creation and both migrations fill indexes
 * through rebuildSelectedIndices, which marks them as building, clears them and refills them from
 * the stored documents.
 */
#include "ostrel/db/index/index_upkeep.h"

#include <fmt/format.h>

#include <thread>

#include "nakku/json.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/index/id_index.h"
#include "ostrel/db/index/stale_sweep.h"
#include "ostrel/db/index_encoding.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

void Pause(std::chrono::nanoseconds pause) {
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// Entries are keyed by field: a legacy second single-field index over the same field keeps
// them, so clearing one of the pair must leave them in place.
bool SharesEntries(ostrelIndices& reg, const Index& idx) {
  // Compound indexes do not count as sharing, neither as the index asked about nor as the other
  // one. With byA and byB both single-field over n the answer is true for either; with byA alone
  // it is false.
  if (asCompoundIndex(&idx) != nullptr) return false;
  for (const auto& other : reg.IndexList()) {
    if (other->Name() != idx.Name() && asCompoundIndex(other.get()) == nullptr &&
        other->Field() == idx.Field()) {
      return true;
    }
  }
  return false;
}

// Keeps using the registry it was made with, even after the cache has been invalidated, so a
// holder that needs new index definitions has to ask For again. Its methods only stage work in the
// batch passed in; a failed call can leave part of that work there, so the caller must not commit
// the batch after an error.
class RegistryUpkeep final : public IndexUpkeep {
 public:
  RegistryUpkeep(ostrelIndicesPtr reg, UniqueClaims& claims) : reg_(std::move(reg)), claims_(claims) {}
  bool HasIndexes() override { return !reg_->IndexList().empty(); }
  base::Status IndexDocument(const std::string& id, const DocumentMap& doc, EngineBatch& batch) override {
    // The claim comes before any entry is staged. In the other order two writers of one unique
    // value could both stage it before either held the claim. A failed claim leaves the batch as
    // it was.
    RETURN_IF_ERROR(claims_.ClaimAndWait(reg_->Collection(), id, reg_->UniqueLockKeys(doc)));
    return reg_->IndexDocumentWithBatch(id, doc, batch);
  }
  base::Status UpdateDocument(const std::string& id, const DocumentMap* old_doc, const DocumentMap& doc,
                              EngineBatch& batch) override {
    // Only the values of the new document are claimed; those of the old one are given up, not
    // taken.
    RETURN_IF_ERROR(claims_.ClaimAndWait(reg_->Collection(), id, reg_->UniqueLockKeys(doc)));
    return reg_->UpdateDocumentWithBatch(id, old_doc, doc, batch);
  }
  base::Status RemoveDocument(const std::string& id, const DocumentMap* doc, EngineBatch& batch) override {
    return reg_->RemoveDocumentWithBatch(id, doc, batch);
  }
  // Clears index by index without asking SharesEntries, since no index is left that could need the
  // entries. The metadata keys are deleted in the same batch, so definitions and entries go
  // together when the caller commits.
  base::Status DropAll(EngineBatch& batch) override {
    for (const auto& idx : reg_->IndexList()) {
      if (auto st = idx->ClearWithBatch(batch); !st)
        return base::Fail(WrapError(st.error(), "failed to clear index {}", idx->Name()));
      RETURN_IF_ERROR(forgetListTrackingWithBatch(*idx, batch));
      if (auto st = batch.Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
        return base::Fail(WrapError(st.error(), "failed to delete index metadata {}", idx->Name()));
      }
    }
    return base::Ok();
  }

 private:
  ostrelIndicesPtr reg_;
  UniqueClaims& claims_;
};

// The upkeep of a collection whose registry could not be loaded: it cannot know the entries to
// write, so it refuses rather than let a write leave its indexes behind.
class UnavailableUpkeep final : public IndexUpkeep {
 public:
  UnavailableUpkeep(base::Error err, EnginePtr engine, std::string coll)
      : err_(std::move(err)), engine_(std::move(engine)), coll_(std::move(coll)) {}
  // Says yes although the indexes are unknown: a no could let a caller skip upkeep and store a
  // document without its entries, past the refusal below.
  bool HasIndexes() override { return true; }
  base::Status IndexDocument(const std::string&, const DocumentMap&, EngineBatch&) override { return fail(); }
  base::Status UpdateDocument(const std::string&, const DocumentMap*, const DocumentMap&,
                              EngineBatch&) override {
    return fail();
  }
  // Inside a collection drop the batch already removes every index record: nothing to keep up.
  base::Status RemoveDocument(const std::string&, const DocumentMap*, EngineBatch& batch) override {
    // The closing separator keeps the range to this collection: metadata of jobs2 does not start
    // with jobs followed by kSep.
    std::string lo = std::string(kIndexMetaPrefix) + coll_ + kSep;
    bool any = false;
    // Looks through the batch rather than the engine, so deletions staged in it count. One record
    // is enough to decide, hence the callback stops at the first.
    auto st = batch.Iterate(IndexBg(), lo, PrefixEnd(lo),
                            [&](std::string_view, std::string_view) -> base::Result<bool> {
                              any = true;
                              return false;
                            });
    // A failed scan is treated like a found record: without proof that the metadata is gone, the
    // removal is refused.
    if (st && !any) return base::Ok();
    return fail();
  }
  // A dropped collection loses every entry and metadata record under its name, so this needs
  // no registry: the whole "ix" and "im" ranges of the collection go.
  base::Status DropAll(EngineBatch& batch) override {
    for (const auto& family : {kIndexEntryPrefix, kIndexMetaPrefix}) {
      std::string lo = std::string(family) + coll_ + kSep;
      RETURN_IF_ERROR(DeleteKeysInBatch(*engine_, lo, PrefixEnd(lo), batch,
                                        "failed to iterate through index entries",
                                        "failed to add delete operation to batch"));
    }
    return base::Ok();
  }

 private:
  base::Status fail() { return base::Fail(WrapError(err_, "indexes of the collection are not available")); }
  base::Error err_;
  EnginePtr engine_;
  std::string coll_;
};

// Keeps an index out of queries while its entries are built.
struct BuildingScope {
  IndexBuildTracker& t;
  std::string coll;
  std::vector<std::string> names;
  // Runs on success and on each early return. Holders add a name to the list only after its Begin,
  // so a return halfway through the marking ends just the names already begun.
  ~BuildingScope() {
    for (const auto& n : names) t.End(coll, n);
  }
};

}  // namespace

DatabaseIndexes::DatabaseIndexes(DatabaseCore& db) : db_(db), cache_(db.engine()), claims_(db.hub()) {}

// Gives a document write the object that keeps its indexes current. A load failure is not returned
// here: it is logged, and the refusing variant reports it when a write needs the indexes. The
// result is therefore not null, and a collection without indexes gets a normal one whose
// HasIndexes is false.
IndexUpkeepPtr DatabaseIndexes::For(std::string_view collection) {
  auto reg = cache_.getOrError(collection);
  if (!reg) {
    db_.LogErr("indexCache.get", "loadIndices", reg.error()).Str("coll", collection).Write();
    return std::make_shared<UnavailableUpkeep>(reg.error(), db_.engine(), std::string(collection));
  }
  return std::make_shared<RegistryUpkeep>(*reg, claims_);
}

void DatabaseIndexes::Invalidate(std::string_view collection) {
  cache_.invalidate(collection);
}

base::Result<std::map<std::string, bool>> DatabaseIndexes::ensureIndices(
    const std::string& coll, const std::vector<IndexDescription>& descs) {
  auto fail = [&](std::string_view tag, const base::Error& err) {
    db_.LogErr("ensureIndices", tag, err).Str("coll", coll).Write();
    return base::Fail(err);
  };
  // Works on a freshly loaded registry, not on the cached one that queries may be using. The
  // returned map holds true for a name that was created or replaced and false for one left as it
  // was. Descriptions are applied one by one, and a failure does not undo those before it.
  auto reg = loadIndices(db_.engine(), coll, cache_.env());
  if (!reg) return fail("LoadIndices", WrapError(reg.error(), "failed to load indices for collection"));
  std::map<std::string, bool> out;
  for (const auto& d : descs) {
    // Each description is checked before it touches the registry. Field and Fields exclude each
    // other, one for a single-field index and one for a compound one, and one of them must be set.
    if (d.Name.empty()) return fail("index description", NewError("index name cannot be empty"));
    if (d.Fields.empty() && d.Field.empty())
      return fail("index description", NewError("index field cannot be empty"));
    if (!d.Fields.empty()) {
      if (!d.Field.empty()) {
        return fail("index description",
                    NewError(fmt::format("index {} cannot set both field and fields", d.Name)));
      }
      if (auto st = validateCompoundIndexFields(d.Fields); !st) return fail("index description", st.error());
      if (d.Type != IndexType::General && d.Type != IndexType::Text) {
        return fail(
            "index description",
            NewError(fmt::format("compound index {} supports only general and text index types", d.Name)));
      }
    }
    if (auto existing = (*reg)->Get(d.Name)) {
      if (indexMatchesDescription(*existing, d.Name, d.Field, d.Fields, d.Type)) {
        // try_emplace keeps an earlier true. If the same name is listed twice, the first creates
        // the index and the second finds it matching; the result must stay true or the new index
        // would not be filled.
        out.try_emplace(d.Name, false);
        continue;
      }
      if (auto st = (*reg)->replaceDescription(d.Name, d.Field, d.Fields, d.Type); !st) {
        return fail("Replace", WrapError(st.error(), "failed to replace index {}", d.Name));
      }
    } else if (auto st = (*reg)->addDescription(d.Name, d.Field, d.Fields, d.Type); !st) {
      return fail("Add", WrapError(st.error(), "failed to create index {} on field {}", d.Name, d.Field));
    }
    out[d.Name] = true;
  }
  return out;
}

// Removes one index through a single batch, so its entries, list tracking and metadata are
// committed together. An unknown name is an error, unlike in the rebuild, which passes over names
// it does not find.
base::Status DatabaseIndexes::dropIndex(const base::ContextPtr& ctx, const std::string& coll,
                                        const std::string& name) {
  auto fail = [&](std::string_view tag, const base::Error& err) {
    db_.LogErr("dropIndex", tag, err).Str("coll", coll).Write();
    return base::Fail(err);
  };
  // A registry that cannot be loaded is reported: the index may well exist.
  auto reg = cache_.getOrError(coll);
  if (!reg) return fail("index name", WrapError(reg.error(), "failed to load indices for collection"));
  auto idx = (*reg)->Get(name);
  if (!idx) return fail("index name", NewError(fmt::format("index {} does not exist", name)));
  auto batch = db_.engine()->EngineBatch(0);
  if (!batch) return fail("engine.EngineBatch", WrapError(batch.error(), "failed to create batch writer"));
  BatchRollback discard{**batch};
  // With two single-field indexes over n, dropping the first deletes its metadata only; the
  // entries go when the second is dropped.
  if (!SharesEntries(**reg, *idx)) {
    if (auto st = idx->ClearWithBatch(**batch); !st) {
      return fail("indices.ClearWithBatch", WrapError(st.error(), "failed to clear index {}", name));
    }
    if (auto st = forgetListTrackingWithBatch(*idx, **batch); !st)
      return fail("indices.forgetListTracking", st.error());
  }
  if (auto st = (*batch)->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
    return fail("engine.Delete", WrapError(st.error(), "failed to delete index metadata for {}", name));
  }
  if (auto st = (*batch)->Commit(ctx); !st) {
    return fail("engine.Commit", WrapError(st.error(), "failed to commit index drop operations"));
  }
  return base::Ok();
}

// An empty registry returns before a batch is opened. SharesEntries is not asked because the whole
// list goes: clearing the entries of a shared field twice hurts no remaining index.
base::Status DatabaseIndexes::dropAllIndices(const base::ContextPtr& ctx, const std::string& coll) {
  auto fail = [&](std::string_view tag, const base::Error& err) {
    db_.LogErr("dropAllIndices", tag, err).Str("coll", coll).Write();
    return base::Fail(err);
  };
  auto reg = cache_.getOrError(coll);
  if (!reg) return fail("indices", WrapError(reg.error(), "failed to load indices for collection"));
  auto list = (*reg)->IndexList();
  if (list.empty()) return base::Ok();
  auto batch = db_.engine()->EngineBatch(0);
  if (!batch) return fail("engine.EngineBatch", WrapError(batch.error(), "failed to create batch writer"));
  BatchRollback discard{**batch};
  for (const auto& idx : list) {
    if (auto st = idx->ClearWithBatch(**batch); !st) {
      return fail("indices.ClearWithBatch", WrapError(st.error(), "failed to clear index {}", idx->Name()));
    }
    if (auto st = (*batch)->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
      return fail("engine.Delete",
                  WrapError(st.error(), "failed to delete index metadata for {}", idx->Name()));
    }
  }
  if (auto st = (*batch)->Commit(ctx); !st) {
    return fail("engine.Commit", WrapError(st.error(), "failed to commit indices drop operations"));
  }
  return base::Ok();
}

// Indexes one chunk of documents in a batch of its own. Chunks committed earlier stay when a later
// one fails, while the failing chunk is not committed at all.
base::Status DatabaseIndexes::processBatchForIndexing(const base::ContextPtr& ctx, ostrelIndices& reg,
                                                      const std::vector<RebuildEntry>& entries,
                                                      std::chrono::nanoseconds pause) {
  auto batch = db_.engine()->EngineBatch(0);
  if (!batch) {
    auto err = WrapError(batch.error(), "failed to create batch writer for document batch");
    db_.LogErr("processBatchForIndexing", "engine.EngineBatch", err).Write();
    return base::Fail(err);
  }
  BatchRollback discard{**batch};
  for (const auto& e : entries) {
    auto st = reg.IndexDocumentWithBatch(e.id, e.doc, **batch);
    if (st) continue;
    // Stored documents may already hold the same value twice when a unique index is built over
    // them. Failing would make such an index impossible to build, so the clashing document is
    // logged and the loop goes on.
    if (IsUniqueViolation(st.error())) {
      db_.LogAt(db_.logger()->Wrn(), "processBatchForIndexing", "indices.IndexDocumentWithBatch")
          .Str("ID", e.id)
          .Error(st.error())
          .Comment("%s", "unique constraint violation during index rebuild, skipping document")
          .Write();
      continue;
    }
    auto err = WrapError(st.error(), "failed to index document {} during rebuild", e.id);
    db_.LogErr("processBatchForIndexing", "indices.IndexDocumentWithBatch", err).Write();
    return base::Fail(err);
  }
  if (auto st = (*batch)->Commit(ctx); !st) {
    auto err = WrapError(st.error(), "failed to commit index batch during rebuild");
    db_.LogErr("processBatchForIndexing", "engine.Commit", err).Write();
    return base::Fail(err);
  }
  // Told only after the commit. The count is the size of the chunk and includes documents skipped
  // for a unique violation: 500 entries with 2 skipped report 500.
  if (rebuild_observer_) rebuild_observer_(entries.size());
  Pause(pause);
  return base::Ok();
}

// Clears the chosen indexes and refills them from the stored documents. An empty names list
// selects each index of the collection, so a caller with nothing to rebuild must not pass one.
// Clears and chunks are committed separately; after a failure the earlier commits remain, and a
// new run starts over from the clearing.
base::Status DatabaseIndexes::rebuildSelectedIndices(const base::ContextPtr& ctx, const std::string& coll,
                                                     const std::vector<std::string>& names,
                                                     std::chrono::nanoseconds pause) {
  auto fail = [&](std::string_view tag, const base::Error& err) {
    db_.LogErr("rebuildIndices", tag, err).Str("coll", coll).Write();
    return base::Fail(err);
  };
  auto reg = cache_.getOrError(coll);
  if (!reg) return fail("indices", WrapError(reg.error(), "failed to load indices for collection"));
  std::vector<IndexPtr> selected;
  for (const auto& idx : (*reg)->IndexList()) {
    if (names.empty() || std::find(names.begin(), names.end(), idx->Name()) != names.end())
      selected.push_back(idx);
  }
  if (selected.empty()) return base::Ok();
  // Cleared and partly refilled, the indexes would answer queries with too few ids.
  BuildingScope scope{*cache_.env().building, coll, {}};
  for (const auto& idx : selected) {
    scope.t.Begin(coll, idx->Name());
    scope.names.push_back(idx->Name());
  }
  // A second registry holding just the selected indexes. Refilling through the full one would also
  // write entries for indexes that were not asked for.
  ASSIGN_OR_RETURN(auto only, newIndices(db_.engine(), coll, cache_.env()));
  for (const auto& idx : selected) only->Register(idx);

  for (const auto& idx : selected) {
    // Clearing shared entries would empty the sibling index, which may not be part of this
    // rebuild. The refill writes its keys over those left in place.
    if (SharesEntries(**reg, *idx)) continue;
    auto batch = db_.engine()->EngineBatch(0);
    if (!batch) {
      return fail(
          "engine.EngineBatch",
          WrapError(batch.error(), "failed to create batch writer for clearing index {}", idx->Name()));
    }
    BatchRollback discard{**batch};
    if (auto st = idx->ClearWithBatch(**batch); !st) {
      return fail("indices.ClearWithBatch", WrapError(st.error(), "failed to clear index {}", idx->Name()));
    }
    if (auto st = (*batch)->Commit(ctx); !st) {
      return fail("engine.Commit",
                  WrapError(st.error(), "failed to commit index clear operation for {}", idx->Name()));
    }
    Pause(pause);
  }

  std::vector<RebuildEntry> pending;
  pending.reserve(500);
  base::Status step = base::Ok();
  std::string lo = makeCollDocumentPrefixForEngine(coll);
  auto st = db_.engine()->Iterate(ctx, lo, PrefixEnd(lo),
                                  [&](std::string_view k, std::string_view v) -> base::Result<bool> {
                                    auto doc = DecodeStoredDocument(v);
                                    // Documents that do not decode or have expired get no entries
                                    // and do not stop the rebuild.
                                    if (!doc || (*doc)->Expired()) return true;
                                    pending.push_back({extractDocumentID(k), (*doc)->Map()});
                                    // Bounds the memory used and the size of a batch. With 1200
                                    // live documents, two chunks of 500 are written during the
                                    // scan and the last 200 after it.
                                    if (pending.size() == 500) {
                                      step = processBatchForIndexing(ctx, *only, pending, pause);
                                      pending.clear();
                                      if (!step) return base::Fail(step.error());
                                    }
                                    return true;
                                  });
  // Checked before the status of the scan: a chunk failure also ends the scan with an error and
  // would otherwise be reported as a failed iteration.
  if (!step) {
    db_.LogErr("rebuildIndices", "processBatchForIndexing", step.error()).Str("coll", coll).Write();
    return step;
  }
  if (!st)
    return fail("engine.Iterate",
                WrapError(st.error(), "failed to iterate collection documents during index rebuild"));
  if (!pending.empty()) {
    if (auto s = processBatchForIndexing(ctx, *only, pending, pause); !s) {
      db_.LogErr("rebuildIndices", "processBatchForIndexing", s.error()).Str("coll", coll).Write();
      return s;
    }
  }
  return base::Ok();
}

// Finds compound indexes with old metadata across all collections, rebuilds them and then moves on
// to the single-field ones. The scan only collects names; the rebuilds, which write, start when it
// has ended. Metadata without a numeric version counts as version 0 and so as old.
base::Status DatabaseIndexes::migrateCompoundIndices(const base::ContextPtr& ctx) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> per;
  std::string lo(kIndexMetaPrefix);
  auto st = db_.engine()->Iterate(
      ctx, lo, PrefixEnd(lo), [&](std::string_view, std::string_view v) -> base::Result<bool> {
        auto j = nakku::DecodeJSON(v);
        if (!j || !j->is_object()) return true;
        auto fields = j->find("fields");
        if (fields == j->end() || !fields->is_array() || fields->size() < 2) return true;
        int64_t version = 0;
        if (auto it = j->find("version"); it != j->end() && it->is_number()) version = it->get<int64_t>();
        if (version >= kCompoundMetaVersion) return true;
        auto str = [&](const char* k) {
          auto it = j->find(k);
          return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string coll = str("collection");
        // Must run before per[coll] creates the key, or the collection would not get into order.
        if (!per.contains(coll)) order.push_back(coll);
        per[coll].push_back(str("name"));
        return true;
      });
  if (!st) return base::Fail(WrapError(st.error(), "failed to read index metadata"));
  for (const auto& coll : order) {
    auto start = std::chrono::steady_clock::now();
    const auto& names = per[coll];
    cache_.invalidate(coll);
    if (auto s = rebuildSelectedIndices(ctx, coll, names, {}); !s) {
      return base::Fail(WrapError(s.error(), "failed to rebuild compound indices [{}] of collection {}",
                                  fmt::join(names, " "), coll));
    }
    if (auto reg = cache_.get(coll)) {
      for (const auto& n : names) {
        auto c = asCompoundIndex(reg->Get(n));
        if (!c) continue;
        // Saved only after the rebuild succeeded. If the process stops in between, the old version
        // is still stored and the next run rebuilds the index again.
        RETURN_IF_ERROR(c->saveMetadata());
        int64_t entries = 0;
        // The statistics feed the log line alone: a failure here leaves the count at 0 and does
        // not fail the migration.
        if (auto stats = c->Stats(); stats) {
          if (const int64_t* e = (*stats)["entries"].get_if<int64_t>()) entries = *e;
        }
        db_.LogAt(db_.logger()->Inf(), "migrateCompoundIndices", "rebuilt")
            .Str("Coll", coll)
            .Str("index", n)
            .Num("entries", entries)
            .Dur("took", std::chrono::steady_clock::now() - start)
            .Comment(
                "compound index %s of collection %s was rebuilt with dense entries (metadata version %d)", n,
                coll, kCompoundMetaVersion)
            .Write();
      }
    }
    cache_.invalidate(coll);
  }
  return migrateIndexKeys(ctx);
}

// Brings single-field indexes below kIndexKeyVersion up to date. Unlike the compound migration it
// looks at the keys first and rebuilds only where one of them has the old form.
base::Status DatabaseIndexes::migrateIndexKeys(const base::ContextPtr& ctx) {
  struct older {
    std::string coll, name, prefix;
  };
  std::vector<older> found;
  std::string lo(kIndexMetaPrefix);
  auto st = db_.engine()->Iterate(
      ctx, lo, PrefixEnd(lo), [&](std::string_view, std::string_view v) -> base::Result<bool> {
        auto j = nakku::DecodeJSON(v);
        if (!j || !j->is_object()) return true;
        if (auto fields = j->find("fields"); fields != j->end() && fields->is_array() && fields->size() >= 2)
          return true;
        if (auto it = j->find("version");
            it != j->end() && it->is_number() && it->get<int64_t>() >= kIndexKeyVersion)
          return true;
        auto str = [&](const char* k) {
          auto it = j->find(k);
          return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        found.push_back(
            {str("collection"), str("name"), makeIndexEntryPrefix(str("collection"), str("field"))});
        return true;
      });
  if (!st) return base::Fail(WrapError(st.error(), "failed to read index metadata"));
  for (const auto& o : found) {
    // Only the keys are read: an index whose entries hold no text the escaping changes is kept.
    bool stale = false;
    auto scan = db_.engine()->Iterate(ctx, o.prefix, PrefixEnd(o.prefix),
                                      [&](std::string_view k, std::string_view) -> base::Result<bool> {
                                        // Returning !stale ends the scan at the first old key; an
                                        // index with current keys is read to its end.
                                        stale = entryKeyPredatesEscaping(o.prefix, k);
                                        return !stale;
                                      });
    if (!scan) return base::Fail(WrapError(scan.error(), "failed to read the entries of index {}", o.name));
    if (stale) {
      cache_.invalidate(o.coll);
      if (auto s = rebuildSelectedIndices(ctx, o.coll, {o.name}, {}); !s) {
        return base::Fail(
            WrapError(s.error(), "failed to rebuild index {} of collection {}", o.name, o.coll));
      }
      db_.LogAt(db_.logger()->Inf(), "migrateIndexKeys", "rebuilt")
          .Str("Coll", o.coll)
          .Str("index", o.name)
          .Comment("index %s of collection %s was rebuilt with escaped text keys (version %d)", o.name,
                   o.coll, kIndexKeyVersion)
          .Write();
    }
    // Runs for rebuilt and unchanged indexes alike. Saving the metadata spares an unchanged index
    // the key scan at the next run; for a rebuilt one it has to come after the rebuild, so that a
    // failure leaves the old version to be found again.
    if (auto reg = cache_.get(o.coll)) {
      if (auto* single = asSingleIndex(reg->Get(o.name).get())) RETURN_IF_ERROR(single->saveMetadata());
    }
    cache_.invalidate(o.coll);
  }
  return base::Ok();
}

// Rebuilds one collection after another and stops at the first failure; those already done stay
// rebuilt. Cancellation is checked before each collection, so a cancelled run does not go on to
// clear the next one.
base::Status DatabaseIndexes::RebuildAllIndices(const base::ContextPtr& ctx,
                                                std::chrono::nanoseconds throttle) {
  ASSIGN_OR_RETURN(auto names, db_.ListCollections());
  if (db_.closed()) return base::Fail(ErrEngineClosed);
  for (const auto& coll : names) {
    if (ctx->Done()) {
      auto err = NewError("context cancelled", ctx->Err());
      db_.LogErr("RebuildAllIndices", "context.check", err).Write();
      return base::Fail(err);
    }
    if (auto st = rebuildSelectedIndices(ctx, coll, {}, throttle); !st) {
      auto err = NewError(fmt::format("failed to rebuild indices for collection {}", coll), st.error());
      db_.LogErr("RebuildAllIndices", "engine.RebuildIndices", err).Write();
      return base::Fail(err);
    }
    cache_.invalidate(coll);
  }
  db_.LogAt(db_.logger()->Dbg(), "RebuildAllIndices", "success").Comment("%s", "Rebuilt all indices").Write();
  return base::Ok();
}

// Collection-level operations.

base::Result<std::map<std::string, bool>> DatabaseIndexes::EnsureIndices(
    const std::string& coll, const std::vector<IndexDescription>& descs) {
  if (db_.closed()) return base::Fail(ErrEngineClosed);
  // Mark the requested names first: a created index is out of queries from its first moment.
  IndexBuildTracker& building = *cache_.env().building;
  BuildingScope scope{building, coll, {}};
  for (const auto& d : descs) {
    building.Begin(coll, d.Name);
    scope.names.push_back(d.Name);
  }
  auto made = ensureIndices(coll, descs);
  // Comes before the check of made, because a failed call may have added some indexes before it
  // failed.
  cache_.invalidate(coll);
  if (!made) return made;
  std::vector<std::string> fresh;
  for (const auto& [n, created] : *made) {
    if (created) {
      fresh.push_back(n);
    } else {
      building.End(coll, n);  // unchanged: queries may keep using it
      // Taken off the list so that the scope does not End the name a second time.
      std::erase(scope.names, n);
    }
  }
  // The check matters: rebuildSelectedIndices reads an empty list as all indexes and would clear
  // and refill each of them. The background context ties the filling to no caller's cancellation.
  if (!fresh.empty()) RETURN_IF_ERROR(rebuildSelectedIndices(base::Background(), coll, fresh, {}));
  return made;
}

base::Status DatabaseIndexes::DropIndex(const base::ContextPtr& ctx, const std::string& coll,
                                        const std::string& name) {
  if (db_.closed()) return base::Fail(ErrEngineClosed);
  auto st = dropIndex(ctx, coll, name);
  // Invalidates on failure too, so the next reader loads what is stored, whatever came of the
  // drop.
  cache_.invalidate(coll);
  return st;
}

base::Status DatabaseIndexes::DropAllIndices(const base::ContextPtr& ctx, const std::string& coll) {
  if (db_.closed()) return base::Fail(ErrEngineClosed);
  auto st = dropAllIndices(ctx, coll);
  cache_.invalidate(coll);
  return st;
}

base::Status DatabaseIndexes::RebuildIndices(const base::ContextPtr& ctx, const std::string& coll,
                                             std::chrono::nanoseconds throttle) {
  if (db_.closed()) return base::Fail(ErrEngineClosed);
  auto st = rebuildSelectedIndices(ctx, coll, {}, throttle);
  cache_.invalidate(coll);
  return st;
}

std::vector<IndexDescription> DatabaseIndexes::ListAllIndices(const std::string& coll) {
  std::vector<IndexDescription> out;
  // A null registry gives an empty list, the same answer as for a collection without indexes, so
  // the result alone cannot tell the two apart.
  if (auto reg = cache_.get(coll)) {
    for (const auto& idx : reg->IndexList()) out.push_back(indexDescriptionFromIndex(*idx));
  }
  return out;
}

bool DatabaseIndexes::HasIndex(const std::string& coll, const std::string& name) {
  auto reg = cache_.get(coll);
  return reg && reg->HasIndex(name);
}

IndicesPtr DatabaseIndexes::GetAllIndices(const std::string& coll) {
  return cache_.get(coll);
}

// Makes the id index of a collection on first request and hands out the same object afterwards.
// The mutex covers lookup and creation together, so two threads asking at once do not create two.
// These objects live outside cache_, so Invalidate does not touch them.
IndexPtr DatabaseIndexes::IdIndexFor(const std::string& coll) {
  std::lock_guard lock(id_mu_);
  auto& idx = id_indexes_[coll];
  if (!idx) idx = std::make_shared<virtualIdIndex>(coll, db_.engine());
  return idx;
}

IndexPtr DatabaseIndexes::GetIndex(const std::string& coll, const std::string& name) {
  auto reg = cache_.get(coll);
  return reg ? reg->Get(name) : nullptr;
}

base::Result<SweepStats> DatabaseIndexes::SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                                 const SweepOptions& opts) {
  return sweepStaleIndexEntries(db_, cache_, ctx, opts);
}

}  // namespace ostrel::db::index
