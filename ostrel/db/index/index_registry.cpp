/*
 * Keeps the indexes of one collection in a map by name, guarded by mu_, and their metadata records
 * in the store. A document write first locks its unique values, then tests them against the store
 * and the batch, and then adds the entries of each index to that batch, which the caller or
 * withOwnBatch commits. Replacing or removing an index commits the store change before touching
 * the map, so a failed commit leaves the registry as it was. Rebuild and GetMatches work across
 * the whole list of indexes.
 */
#include "ostrel/db/index/index_registry.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "nakku/json.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/index/id_index.h"
#include "ostrel/db/index/index_single.h"
#include "ostrel/db/index_encoding.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

const compoundIndex* AsCompound(const Index& i) {
  return asCompoundIndex(&i);
}

// The values a unique index checks for a document: each element of a list, else the value;
// nulls are not constrained.
std::vector<Value> UniqueValues(const Index& index, const DocumentMap& doc) {
  Value v = index.ExtractValue(doc);
  std::vector<Value> out;
  if (v.is_null()) return out;
  // A compound index's value is kept whole, even when it is a list.
  if (AsCompound(index) == nullptr) {
    const List* l = extractSliceValues(v);
    // The list [5, null, 7] gives 5 and 7, and [null] gives nothing to check. An empty list falls
    // through and is checked as one value.
    if (l != nullptr && !l->empty()) {
      for (const auto& e : *l) {
        if (!e.is_null()) out.push_back(e);
      }
      return out;
    }
  }
  out.push_back(std::move(v));
  return out;
}

// The index ID in front keeps equal values of different indexes apart. The value is encoded by the
// index's type, so values that encode alike share one lock key.
std::string UniqueLockKey(const Index& index, const Value& v) {
  std::string k = index.ID();
  k += kSep;
  k += mustEncodeIndexValue(v, index.Type());
  return k;
}

}  // namespace

// The id index is built from the members, because the parameters have been moved from by then.
// Members are initialized in declaration order, so engine_ and collection_ must be declared before
// idIndex_.
ostrelIndices::ostrelIndices(EnginePtr engine, std::string collection, IndexEnv env)
    : engine_(std::move(engine)),
      collection_(std::move(collection)),
      env_(std::move(env)),
      idIndex_(std::make_shared<virtualIdIndex>(collection_, engine_)) {}

base::Result<ostrelIndicesPtr> newIndices(EnginePtr engine, const std::string& collection, IndexEnv env) {
  if (!engine) return base::Fail(NewError("index engine cannot be nil"));
  if (collection.empty()) return base::Fail(NewError("collection name cannot be empty"));
  return std::make_shared<ostrelIndices>(std::move(engine), collection, std::move(env));
}

base::Result<IndexPtr> loadIndexFromMetadata(EnginePtr engine, const std::string& id, std::string_view meta) {
  auto j = nakku::DecodeJSON(meta);
  if (!j || !j->is_object()) {
    return base::Fail(WrapError(j ? base::Error("metadata is not a JSON object") : j.error(),
                                "failed to decode index metadata"));
  }
  // A missing or mistyped member reads as an empty string here and as 0 in num; neither makes the
  // load fail.
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_number() ? it->get<int64_t>() : int64_t{0};
  };
  std::vector<IndexField> fields;
  if (auto it = j->find("fields"); it != j->end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      IndexField field;
      if (auto n = f.find("field"); n != f.end() && n->is_string()) field.Field = n->get<std::string>();
      if (auto o = f.find("order"); o != f.end() && o->is_number())
        field.Order = static_cast<SortOrder>(o->get<int>());
      fields.push_back(std::move(field));
    }
  }
  auto type = static_cast<IndexType>(num("index_type"));
  // Metadata with no field list, or a list of one, makes a single-field index whose field comes
  // from the "field" member and not from the list. It keeps the id it was stored under.
  if (fields.size() < 2) {
    return IndexPtr(std::make_shared<ostrelIndex>(std::move(engine), id, str("collection"), str("name"),
                                                  str("field"), type));
  }
  return IndexPtr(std::make_shared<compoundIndex>(std::move(engine), str("collection"), str("name"),
                                                  std::move(fields), type, static_cast<int>(num("version"))));
}

base::Result<ostrelIndicesPtr> loadIndices(EnginePtr engine, const std::string& collection, IndexEnv env) {
  ASSIGN_OR_RETURN(auto reg, newIndices(engine, collection, std::move(env)));
  // The separator closes the collection name, so a walk for "user" does not pick up the metadata
  // of "users".
  std::string lo = std::string(kIndexMetaPrefix) + collection + kSep;
  // The callback can stop the walk but its own error would be lost with a plain false, so the
  // error is kept here and tested ahead of the walk's status.
  base::Status failed = base::Ok();
  std::vector<IndexPtr> loaded;  // registered after the walk: no lock is taken while it is open
  auto st = engine->Iterate(IndexBg(), lo, PrefixEnd(lo),
                            [&](std::string_view k, std::string_view v) -> base::Result<bool> {
                              std::string id(k.substr(kIndexMetaPrefix.size()));
                              auto idx = loadIndexFromMetadata(engine, id, v);
                              if (!idx) {
                                failed = base::Fail(WrapError(idx.error(), "failed to load index {}", id));
                                return false;
                              }
                              loaded.push_back(std::move(*idx));
                              return true;
                            });
  if (!failed) return base::Fail(failed.error());
  if (!st) return base::Fail(WrapError(st.error(), "failed to load indices"));
  for (auto& idx : loaded) reg->Register(std::move(idx));
  return reg;
}

// Puts the index into the map alone: nothing is written to the store, an index of the same name is
// replaced, and a twin over the same field is let in, as older metadata may hold one.
void ostrelIndices::Register(IndexPtr index) {
  std::unique_lock lk(mu_);
  std::string name = index->Name();
  indices_[name] = std::move(index);
}

// Finds another single-field index over the field. The caller holds mu_, and passes an index's own
// name as except_name so that it does not find itself.
IndexPtr ostrelIndices::fieldTwin(const std::string& field, const std::string& except_name) const {
  for (const auto& [n, idx] : indices_) {
    if (n != except_name && AsCompound(*idx) == nullptr && idx->Field() == field) return idx;
  }
  return nullptr;
}

// Listing.

std::vector<IndexPtr> ostrelIndices::IndexList() {
  // The list is a copy of shared pointers, so its indexes stay alive for the caller even if one is
  // removed from the registry meanwhile.
  std::shared_lock lk(mu_);
  std::vector<IndexPtr> out;
  out.reserve(indices_.size());
  for (const auto& [n, idx] : indices_) out.push_back(idx);
  return out;
}

std::vector<IndexPtr> ostrelIndices::AllQuerableIndices() {
  std::vector<IndexPtr> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [n, idx] : indices_) {
      // An index whose entries are still being built would answer queries with too few ids.
      if (env_.building && env_.building->Building(collection_, n)) continue;
      out.push_back(idx);
    }
  }
  out.push_back(idIndex_);  // one object, so finders share their planner's view of the list
  return out;
}

IndexPtr ostrelIndices::Get(const std::string& name) {
  std::shared_lock lk(mu_);
  auto it = indices_.find(name);
  return it == indices_.end() ? nullptr : it->second;
}

bool ostrelIndices::HasIndex(const std::string& name) {
  return Get(name) != nullptr;
}

base::Result<std::map<std::string, ostrel::Map>> ostrelIndices::Stats() {
  // The lock is held until every index has answered, and one failure drops the figures already
  // gathered.
  std::shared_lock lk(mu_);
  std::map<std::string, ostrel::Map> out;
  for (const auto& [n, idx] : indices_) {
    auto s = idx->Stats();
    if (!s) return base::Fail(WrapError(s.error(), "failed to get stats for index {}", n));
    out[n] = std::move(*s);
  }
  return out;
}

// Creation, replacement, removal.

base::Status ostrelIndices::Add(const std::string& name, const std::string& field, IndexType type) {
  // An empty field list is what marks a description as single-field throughout the registry.
  return addDescription(name, field, {}, type);
}

base::Status ostrelIndices::addDescription(const std::string& name, const std::string& field,
                                           const std::vector<IndexField>& fields, IndexType type) {
  // The exclusive lock spans the name test and the insertion, so two callers adding one name
  // cannot both pass the test.
  std::unique_lock lk(mu_);
  if (indices_.contains(name))
    return base::Fail(NewError(fmt::format("index with name {} already exists", name)));
  if (fields.empty()) {
    // Entries of single-field indexes are keyed by field, so two of them over one field would
    // share entries, and clearing one would empty the other.
    if (auto twin = fieldTwin(field, name)) {
      return base::Fail(
          NewError(fmt::format("index {} cannot share field {} with index {}", name, field, twin->Name())));
    }
    auto idx = newIndex(engine_, collection_, name, field, type);
    if (!idx) return base::Fail(WrapError(idx.error(), "failed to create index"));
    indices_[name] = std::move(*idx);
    return base::Ok();
  }
  auto idx = newCompoundIndex(engine_, collection_, name, fields, type);
  if (!idx) return base::Fail(WrapError(idx.error(), "failed to create compound index"));
  indices_[name] = std::move(*idx);
  return base::Ok();
}

// Builds the index object without writing to the store, so that replaceDescription can put its
// metadata into the same batch that clears the old index.
base::Result<IndexPtr> ostrelIndices::newUnsavedIndex(const std::string& name, const std::string& field,
                                                      const std::vector<IndexField>& fields, IndexType type) {
  if (!fields.empty()) {
    RETURN_IF_ERROR(validateCompoundIndexFields(fields));
    if (type != IndexType::General && type != IndexType::Text) {
      return base::Fail(NewError("compound indices currently support only general and text index types"));
    }
    return IndexPtr(
        std::make_shared<compoundIndex>(engine_, collection_, name, fields, type, kCompoundMetaVersion));
  }
  return IndexPtr(std::make_shared<ostrelIndex>(engine_, makeSingleIndexID(collection_, name, field),
                                                collection_, name, field, type));
}

base::Status ostrelIndices::putIndexMetadataWithBatch(const Index& index, EngineBatch& batch) {
  // The result starts as an error, which stands for an index that is neither compound nor
  // single-field and so has no metadata to save.
  base::Result<std::string> text = base::Fail(NewError("failed to encode index metadata"));
  if (const auto* c = AsCompound(index)) {
    text = c->metadataJSON();
  } else if (const auto* s = asSingleIndex(&index)) {
    text = s->metadataJSON();
  }
  if (!text) return base::Fail(WrapError(text.error(), "failed to encode index metadata"));
  if (auto st = batch.Put(makeIndexMetaKeyForEngine(index.ID()), *text); !st) {
    return base::Fail(WrapError(st.error(), "failed to save index metadata"));
  }
  return base::Ok();
}

base::Status ostrelIndices::replaceDescription(const std::string& name, const std::string& field,
                                               const std::vector<IndexField>& fields, IndexType type) {
  // Held to the end, the exclusive lock keeps document writes from reading the map while the old
  // index is being exchanged for the new one.
  std::unique_lock lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end())
    return base::Fail(NewError(fmt::format("index with name {} does not exist", name)));
  IndexPtr old = it->second;
  if (fields.empty()) {
    if (auto twin = fieldTwin(field, name)) {
      return base::Fail(
          NewError(fmt::format("index {} cannot share field {} with index {}", name, field, twin->Name())));
    }
  }
  ASSIGN_OR_RETURN(IndexPtr fresh, newUnsavedIndex(name, field, fields, type));
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
  BatchRollback discard{**batch};
  // Entries are keyed by field: a legacy twin over the same field keeps them.
  if (AsCompound(*old) != nullptr || !fieldTwin(old->Field(), name)) {
    if (auto st = old->ClearWithBatch(**batch); !st) {
      return base::Fail(WrapError(st.error(), "failed to clear old index {}", name));
    }
  }
  // The delete has to come before the new metadata is put. When just the type of a single-field
  // index changes, old and new ID can be the same, and the reverse order would delete the new
  // record.
  if (auto st = (*batch)->Delete(makeIndexMetaKeyForEngine(old->ID())); !st) {
    return base::Fail(WrapError(st.error(), "failed to delete old index metadata for {}", name));
  }
  RETURN_IF_ERROR(putIndexMetadataWithBatch(*fresh, **batch));
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapError(st.error(), "failed to commit index replacement"));
  }
  // The map changes after the commit, so it does not name an index the store refused. No entries
  // are made here for documents already stored; that is left to the caller.
  it->second = std::move(fresh);
  return base::Ok();
}

base::Status ostrelIndices::Remove(const std::string& name) {
  std::unique_lock lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end())
    return base::Fail(NewError(fmt::format("index with name {} does not exist", name)));
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
  BatchRollback discard{**batch};
  // This is a reference into the map, so it must not be used after the erase below.
  const IndexPtr& idx = it->second;
  // With a twin over the same field the entries and their list tracking belong to it as well, so
  // both stay and just the metadata record goes.
  if (AsCompound(*idx) != nullptr || !fieldTwin(idx->Field(), name)) {
    if (auto st = idx->ClearWithBatch(**batch); !st) {
      return base::Fail(WrapError(st.error(), "failed to clear index {}", name));
    }
    RETURN_IF_ERROR(forgetListTrackingWithBatch(*idx, **batch));
  }
  if (auto st = (*batch)->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
    return base::Fail(WrapError(st.error(), "failed to add metadata delete operation to batch"));
  }
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapError(st.error(), "failed to commit batch operations"));
  }
  indices_.erase(it);
  return base::Ok();
}

base::Status ostrelIndices::Clear() {
  // A shared lock is enough because the map itself does not change: the indexes and their metadata
  // stay, and their entries are deleted in one batch.
  std::shared_lock lk(mu_);
  if (indices_.empty()) return base::Ok();
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
  BatchRollback discard{**batch};
  for (const auto& [n, idx] : indices_) {
    if (auto st = idx->ClearWithBatch(**batch); !st)
      return base::Fail(WrapError(st.error(), "failed to clear index {}", n));
  }
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapError(st.error(), "failed to commit batch operations"));
  }
  return base::Ok();
}

// Document maintenance.

base::Result<DocumentMap> ostrelIndices::getDocumentByID(const std::string& id) {
  // Reads the committed store, not a caller's batch. A failed read is returned as it is, and the
  // record's expiry is not looked at.
  ASSIGN_OR_RETURN(std::string raw, engine_->Get(IndexBg(), makeDocIdForEngine(collection_, id)));
  auto body = DecodeStoredBody(raw);
  if (!body) return base::Fail(WrapError(body.error(), "failed to unmarshal document"));
  return std::move(body->map);
}

// Takes mu_ itself, so a caller must not hold it: a thread may not lock a shared mutex it already
// owns.
std::vector<std::string> ostrelIndices::UniqueLockKeys(const DocumentMap& doc) {
  std::shared_lock lk(mu_);
  std::vector<std::string> keys;
  for (const auto& [n, idx] : indices_) {
    if (!idx->IsUnique()) continue;
    for (const auto& v : UniqueValues(*idx, doc)) keys.push_back(UniqueLockKey(*idx, v));
  }
  return keys;
}

base::Status ostrelIndices::lockUnique(const DocumentMap& doc, UniqueLockSet* hold) {
  // Without a lock set the write goes on unlocked, and its unique test sees just the committed
  // store and its own batch.
  if (hold == nullptr || !env_.unique_locks) return base::Ok();
  auto keys = UniqueLockKeys(doc);
  if (keys.empty()) return base::Ok();
  return env_.unique_locks->Lock(keys, *hold);
}

// Tests the document against each unique index. The caller holds mu_, and holds the locks from
// lockUnique if other writers are to be kept out.
base::Status ostrelIndices::uniquePass(const std::string& id, const DocumentMap& doc, EngineBatch& batch) {
  for (const auto& [n, idx] : indices_) {
    if (!idx->IsUnique()) continue;
    for (const auto& v : UniqueValues(*idx, doc)) {
      // Two ids are enough, since one may be the document itself. For document a, finding a alone
      // passes, while a and b means that another document has the value.
      auto found = idx->FindWithBatch(v, 2, batch);
      if (!found) return base::Fail(WrapError(found.error(), "failed to check uniqueness for index {}", n));
      for (const auto& other : *found) {
        if (other != id) {
          return base::Fail(
              UniqueViolation(fmt::format(" for index {}: value {} already exists", n, FormatValue(v))));
        }
      }
    }
  }
  return base::Ok();
}

base::Status ostrelIndices::indexLocked(const std::string& id, const DocumentMap& doc, EngineBatch& batch) {
  // All unique indexes are tested before the first entry is added, so a violation adds nothing to
  // the batch. A failure in the loop below can leave entries of earlier indexes in it, and the
  // caller must then drop the batch.
  RETURN_IF_ERROR(uniquePass(id, doc, batch));
  for (const auto& [n, idx] : indices_) {
    if (auto st = idx->AddWithBatch(id, idx->ExtractValue(doc), batch); !st) {
      return base::Fail(WrapError(st.error(), "failed to index document {} in index {}", id, n));
    }
  }
  return base::Ok();
}

base::Status ostrelIndices::updateLocked(const std::string& id, const DocumentMap& old_doc,
                                         const DocumentMap& new_doc, EngineBatch& batch) {
  // Just the new values are tested; one the document keeps is found under its own id and passes.
  RETURN_IF_ERROR(uniquePass(id, new_doc, batch));
  for (const auto& [n, idx] : indices_) {
    if (auto st = idx->UpdateWithBatch(id, idx->ExtractValue(old_doc), idx->ExtractValue(new_doc), batch);
        !st) {
      return base::Fail(WrapError(st.error(), "failed to update document {} in index {}", id, n));
    }
  }
  return base::Ok();
}

// With a document, each index computes the entries to delete from its values. Without one, every
// entry of each index is read and its id compared, which costs a walk over the whole index.
base::Status ostrelIndices::removeLocked(const std::string& id, const DocumentMap* doc, EngineBatch& batch) {
  if (doc != nullptr) {
    for (const auto& [n, idx] : indices_) {
      if (auto st = idx->RemoveWithBatch(id, idx->ExtractValue(*doc), batch); !st) {
        return base::Fail(WrapError(st.error(), "failed to remove document {} from index {}", id, n));
      }
    }
    return base::Ok();
  }
  // No document to compute the entries from: find every entry that carries the id.
  std::vector<std::string> keys;
  // One key can turn up in both the batch and the store, or under two indexes that share entries,
  // and is to be deleted once.
  std::unordered_set<std::string> seen;
  for (const auto& [n, idx] : indices_) {
    const auto* ks = keySpaceOf(idx.get());
    if (ks == nullptr) continue;
    std::string lo = ks->entryPrefix(), hi = PrefixEnd(lo);
    auto take = [&](std::string_view k) -> base::Result<bool> {
      if (ks->getDocIDFromKey(k) == id && seen.insert(std::string(k)).second) keys.emplace_back(k);
      return true;
    };
    // The batch is walked as well as the store, so entries this batch has added but not yet
    // committed are found too.
    auto st = batch.Iterate(IndexBg(), lo, hi, [&](std::string_view k, std::string_view) { return take(k); });
    if (st) st = IterateEngineKeys(*engine_, lo, hi, false, take);
    if (!st) return base::Fail(WrapError(st.error(), "failed to scan index {} for document {}", n, id));
  }
  // The deletes wait until the walks are over, so the batch does not change while it is being
  // iterated.
  for (const auto& k : keys) {
    if (auto st = batch.Delete(k); !st)
      return base::Fail(WrapError(st.error(), "failed to add delete operation to batch"));
  }
  return base::Ok();
}

base::Status ostrelIndices::IndexDocumentWithBatch(const std::string& id, const DocumentMap& doc,
                                                   EngineBatch& batch) {
  return IndexDocumentWithBatch(id, doc, batch, nullptr);
}

base::Status ostrelIndices::IndexDocumentWithBatch(const std::string& id, const DocumentMap& doc,
                                                   EngineBatch& batch, UniqueLockSet* hold) {
  std::shared_lock lk(mu_);
  if (indices_.empty()) return base::Ok();
  // The lock is let go because UniqueLockKeys takes it again, and because the wait for a unique
  // value can be long and would hold up changes to the index list. The entries are then made from
  // the list as it stands after relocking.
  lk.unlock();
  RETURN_IF_ERROR(lockUnique(doc, hold));
  lk.lock();
  return indexLocked(id, doc, batch);
}

base::Status ostrelIndices::UpdateDocumentWithBatch(const std::string& id, const DocumentMap* old_doc,
                                                    const DocumentMap& new_doc, EngineBatch& batch) {
  return UpdateDocumentWithBatch(id, old_doc, new_doc, batch, nullptr);
}

base::Status ostrelIndices::UpdateDocumentWithBatch(const std::string& id, const DocumentMap* old_doc,
                                                    const DocumentMap& new_doc, EngineBatch& batch,
                                                    UniqueLockSet* hold) {
  {
    std::shared_lock lk(mu_);
    if (indices_.empty()) return base::Ok();
  }
  // Declared out here because old_doc may point to it until updateLocked has returned.
  DocumentMap read;
  if (old_doc == nullptr) {
    auto got = getDocumentByID(id);
    // With no old document to be had, there are no old entries to compute and the write is handled
    // as an insert. That call locks mu_ itself, so it must not be held here.
    if (!got) return IndexDocumentWithBatch(id, new_doc, batch, hold);
    read = std::move(*got);
    old_doc = &read;
  }
  // Just the new values are locked. A value being given up still has its committed entry until
  // this batch commits, so other writers keep finding it taken.
  RETURN_IF_ERROR(lockUnique(new_doc, hold));
  std::shared_lock lk(mu_);
  return updateLocked(id, *old_doc, new_doc, batch);
}

base::Status ostrelIndices::RemoveDocumentWithBatch(const std::string& id, const DocumentMap* doc,
                                                    EngineBatch& batch) {
  {
    std::shared_lock lk(mu_);
    if (indices_.empty()) return base::Ok();
  }
  DocumentMap read;
  if (doc == nullptr) {
    // If the read fails, doc stays null and removeLocked looks for the entries by id.
    if (auto got = getDocumentByID(id); got) {
      read = std::move(*got);
      doc = &read;
    }
  }
  std::shared_lock lk(mu_);
  return removeLocked(id, doc, batch);
}

// Runs fn on a fresh batch and commits it. The shared lock covers just the emptiness test, because
// fn calls methods that lock mu_ themselves.
base::Status ostrelIndices::withOwnBatch(const std::function<base::Status(EngineBatch&)>& fn,
                                         UniqueLockSet* hold) {
  {
    std::shared_lock lk(mu_);
    if (indices_.empty()) return base::Ok();
  }
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
  BatchRollback discard{**batch};
  RETURN_IF_ERROR(fn(**batch));
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapError(st.error(), "failed to commit batch operations"));
  }
  // The locks go after the commit, so the next writer of the value finds the committed entry. On
  // an earlier return they stay in the caller's set and go when it is destroyed.
  if (hold != nullptr) hold->Release();
  return base::Ok();
}

base::Status ostrelIndices::IndexDocument(const std::string& id, const DocumentMap& doc) {
  UniqueLockSet hold;
  return withOwnBatch([&](EngineBatch& b) { return IndexDocumentWithBatch(id, doc, b, &hold); }, &hold);
}

base::Status ostrelIndices::UpdateDocument(const std::string& id, const DocumentMap& old_doc,
                                           const DocumentMap& new_doc) {
  UniqueLockSet hold;
  return withOwnBatch(
      [&](EngineBatch& b) { return UpdateDocumentWithBatch(id, &old_doc, new_doc, b, &hold); }, &hold);
}

base::Status ostrelIndices::RemoveDocument(const std::string& id, const DocumentMap& doc) {
  // A removal claims no unique value, so it needs no lock set.
  return withOwnBatch([&](EngineBatch& b) { return RemoveDocumentWithBatch(id, &doc, b); });
}

// Rebuild and lookups.

base::Status ostrelIndices::Rebuild() {
  // The old entries go in a commit of their own, so an error further down returns with the indexes
  // empty, or filled up to the last committed group.
  RETURN_IF_ERROR(Clear());
  std::vector<IndexPtr> list = IndexList();
  if (list.empty()) return base::Ok();
  // All documents are held in memory because they are gone through twice: once for duplicates and
  // once to write the entries.
  std::vector<std::pair<std::string, DocumentMap>> docs;
  std::string lo = makeCollDocumentPrefixForEngine(collection_);
  base::Status bad = base::Ok();
  auto st = engine_->Iterate(
      IndexBg(), lo, PrefixEnd(lo), [&](std::string_view k, std::string_view v) -> base::Result<bool> {
        auto body = DecodeStoredBody(v);
        if (!body) {
          bad = base::Fail(WrapError(body.error(), "failed to unmarshal document {}", k));
          return false;
        }
        docs.emplace_back(extractDocumentID(k), std::move(body->map));
        return true;
      });
  if (!bad) return bad;
  if (!st) return base::Fail(WrapError(st.error(), "failed to collect documents for rebuild"));
  for (const auto& idx : list) {
    // AddWithBatch is called directly below, without uniquePass, so duplicates have to be found
    // here before any entry is written.
    if (!idx->IsUnique()) continue;
    std::unordered_map<std::string, std::string> seen;
    for (const auto& [id, doc] : docs) {
      Value v = idx->ExtractValue(doc);
      if (v.is_null()) continue;
      std::string text = FormatValue(v);
      // When the text is already there, emplace inserts nothing and returns the earlier entry,
      // which lets the error name both documents.
      auto [it, fresh] = seen.emplace(text, id);
      if (!fresh) {
        return base::Fail(UniqueViolation(fmt::format(
            " for index {}: value {} is used by documents {} and {}", idx->Name(), text, it->second, id)));
      }
    }
  }
  constexpr size_t kGroup = 10000;
  // Groups keep a batch from growing with the collection: 25000 documents are committed as 10000,
  // 10000 and 5000.
  for (size_t start = 0; start < docs.size(); start += kGroup) {
    size_t end = std::min(docs.size(), start + kGroup);
    auto batch = engine_->EngineBatch(0);
    if (!batch) return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
    BatchRollback discard{**batch};
    for (size_t i = start; i < end; ++i) {
      for (const auto& idx : list) {
        if (auto s = idx->AddWithBatch(docs[i].first, idx->ExtractValue(docs[i].second), **batch); !s) {
          return base::Fail(
              WrapError(s.error(), "failed to index document {} in index {}", docs[i].first, idx->Name()));
        }
      }
    }
    if (auto s = (*batch)->Commit(IndexBg()); !s) {
      // A group counts as final when it is short, so with exactly 20000 documents a failure in
      // either group gives the first message.
      return base::Fail(WrapErrorMessage(s.error(), end - start == kGroup
                                                        ? "failed to commit batch during rebuild"
                                                        : "failed to commit final batch during rebuild"));
    }
  }
  return base::Ok();
}

// Returns the ids that satisfy every condition; the keys of values are index names, not field
// names.
base::Result<IDList> ostrelIndices::GetMatches(const ostrel::Map& values) {
  std::shared_lock lk(mu_);
  // No conditions give no ids, not all of them.
  if (indices_.empty() || values.empty()) return IDList{};
  IDList result;
  bool first = true;
  for (const auto& [name, value] : values) {
    auto it = indices_.find(name);
    if (it == indices_.end()) return base::Fail(NewError(fmt::format("index {} does not exist", name)));
    // An index still being filled could leave out matching documents, so the lookup fails instead
    // of returning a short list.
    if (env_.building && env_.building->Building(collection_, name)) {
      return base::Fail(NewError(fmt::format("index {} is still being built", name)));
    }
    base::Result<IDList> ids = IDList{};
    const std::string* text = value.get_if<std::string>();
    // Just the last character is tested: "ab*" looks for values from "ab" up to "ab" followed by
    // kRangeEnd, while "a*b" is looked up as it stands.
    if (text != nullptr && !text->empty() && (text->back() == '*' || text->back() == '%')) {
      // A trailing wildcard asks for the values that begin with the rest.
      std::string prefix = text->substr(0, text->size() - 1);
      ids = it->second->FindRange(Value(prefix), Value(prefix + kRangeEnd), 0);
      if (!ids) return base::Fail(WrapError(ids.error(), "failed to find prefix matches for index {}", name));
    } else {
      ids = it->second->Find(value, 0);
      if (!ids) return base::Fail(WrapError(ids.error(), "failed to find matches for index {}", name));
    }
    if (first) {
      result = std::move(*ids);
      first = false;
    } else {
      // The new ids go into the set and the earlier result is walked, so the order given by the
      // first index is kept.
      std::unordered_set<std::string> mine(ids->begin(), ids->end());
      IDList kept;
      for (auto& id : result) {
        if (mine.contains(id)) kept.push_back(std::move(id));
      }
      result = std::move(kept);
    }
    // Once nothing is left no later condition can add an id, so the remaining names are not looked
    // up, nor checked for existence.
    if (result.empty()) return IDList{};
  }
  return result;
}

// Descriptions.

IndexDescription indexDescriptionFromIndex(const Index& index) {
  IndexDescription d;
  d.Name = index.Name();
  d.Field = index.Field();
  // Fields stays empty for a single-field index, which is how indexMatchesDescription tells the
  // kinds apart.
  if (const auto* c = AsCompound(index)) d.Fields = c->Fields();
  d.Type = index.Type();
  return d;
}

base::Status indexMatchesDescription(const Index& index, const std::string& name, const std::string& field,
                                     const std::vector<IndexField>& fields, IndexType type) {
  if (index.Type() != type) {
    return base::Fail(NewError(fmt::format("index {} already exists with different type: {} (requested: {})",
                                           name, static_cast<int>(index.Type()), static_cast<int>(type))));
  }
  IndexDescription have = indexDescriptionFromIndex(index);
  // If either side is compound the field lists decide, so a single-field index fails against a
  // compound request and the reverse. The lists are compared in sequence, so the same fields in
  // another order do not match. The field argument is not compared in this case.
  if (!fields.empty() || !have.Fields.empty()) {
    if (fields != have.Fields) {
      return base::Fail(
          NewError(fmt::format("index {} already exists with different compound fields", name)));
    }
    return base::Ok();
  }
  if (have.Field != field) {
    return base::Fail(NewError(fmt::format("index {} already exists with different field: {} (requested: {})",
                                           name, have.Field, field)));
  }
  return base::Ok();
}

}  // namespace ostrel::db::index
