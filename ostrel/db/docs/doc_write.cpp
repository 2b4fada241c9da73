// Document writes of the database object: every write keeps the record, its index entries, its
// TTL records and (after the commit) the collection's counter in step.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "ostrel/db/docs/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/transaction.h"
#include "ostrel/db/document.h"
#include "ostrel/db/json_path.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

std::string ExistenceReadText(SetMode m) {
  return m == SetMode::Insert ? "failed to check document existence" : "failed to get document for update";
}

// The absolute expiry of a record written at ts: a kept one, else ts + TTL, else none (0).
int64_t ExpiryOf(const DatabaseImpl::WritePlan& plan, int64_t ts) {
  if (plan.kept_expiry > 0) return plan.kept_expiry;
  return plan.ttl_ns > 0 ? ts + plan.ttl_ns : 0;
}

// Whether valid JSON text holds white space. Valid JSON has no byte below the space but white
// space (control characters in strings come escaped), so this looks for any byte <= 0x20, eight
// bytes at a time: a byte below 0x21 borrows in x - 0x2121..., and had its high bit clear.
// (Testing each byte against the four white-space characters was a third of building a record.)
bool HasWhiteSpace(std::string_view json) {
  size_t i = 0;
  for (; json.size() - i >= 8; i += 8) {
    uint64_t x;
    std::memcpy(&x, json.data() + i, 8);
    if ((x - 0x2121212121212121) & ~x & 0x8080808080808080) return true;
  }
  for (; i < json.size(); ++i) {
    if (static_cast<unsigned char>(json[i]) <= 0x20) return true;
  }
  return false;
}

// A new record for a body that holds its id: "invalid JSON" for a body that is not JSON.
base::Result<document> BuildRecord(std::string body, const DatabaseImpl::WritePlan& plan) {
  if (!IsValidJSON(body)) return base::Fail(NewError("invalid JSON"));
  // Stored bodies are compact; most arrive compact already.
  if (HasWhiteSpace(body)) {
    ASSIGN_OR_RETURN(body, CompactJSON(body));
  }
  DocumentMetadata meta;
  meta.Timestamp = NowUnixNanos();
  meta.Expiration = ExpiryOf(plan, meta.Timestamp);
  return document(std::move(meta), std::move(body));
}

// The stored form of a record without extended metadata (what document::Export writes).
std::string CanonicalRecord(const document& d) {
  std::string out;
  out.reserve(d.Doc.size() + 64);
  out += R"({"meta":{"ts":)";
  out += std::to_string(d.Meta.Timestamp);
  if (d.Meta.Expiration != 0) {
    out += R"(,"exp":)";
    out += std::to_string(d.Meta.Expiration);
  }
  out += R"(},"doc":)";
  out += d.Doc;
  out += '}';
  return out;
}

struct Existing {
  std::string raw;
  bool found = false;
};

}  // namespace

base::Result<std::string> DatabaseImpl::NormalizeID(std::string& json, bool refuse_missing) {
  auto [id, ok] = ExtractIDFromJSON(json);
  if (ok) return id;
  if (fail_set_on_missing_id_ || refuse_missing)
    return base::Fail(NewError("document must have an `_id` field"));
  std::string fresh = uid_();
  auto edited = SetIDInJSON(json, fresh);
  if (!edited) return base::Fail(WrapError(edited.error(), "failed to add document ID"));
  json = std::move(*edited);
  return fresh;
}

base::Result<std::string> DatabaseImpl::SetJsonInternal(const base::ContextPtr& ctx,
                                                        const SetOptionsPtr& opts, const std::string& coll,
                                                        std::string_view json) {
  std::string body(json);
  if (auto id = NormalizeID(body, false); !id) {
    LogErr("setJsonInternal", "failSetOnMissingID", id.error()).Str("coll", coll).Write();
    return base::Fail(id.error());
  }
  ASSIGN_OR_RETURN(auto tx, Transact(ctx));
  auto view = tx->Collection(coll);
  if (!view) {
    (void)tx->Rollback();
    return base::Fail(view.error());
  }
  auto id = (*view)->SetJSON(ctx, opts, body);
  if (!id) {
    (void)tx->Rollback();
    return base::Fail(id.error());
  }
  RETURN_IF_ERROR(tx->Commit());
  LogAt(logger_->Inf(), "setJsonInternal", "success").Str("coll", coll).Str("docID", *id).Write();
  return *id;
}

base::Result<std::vector<std::string>> DatabaseImpl::SetMany(const base::ContextPtr& ctx,
                                                             const SetOptionsPtr& opts,
                                                             const std::string& coll,
                                                             const std::vector<std::string>& jsons) {
  if (opts && opts->Mode() == SetMode::Insert && !jsons.empty()) {
    if (auto done = InsertNew(ctx, opts, coll, jsons)) return std::move(*done);
  }
  std::vector<std::string> bodies, ids;
  bodies.reserve(jsons.size());
  ids.reserve(jsons.size());
  for (const auto& j : jsons) {
    std::string body(j);
    auto id = NormalizeID(body, false);
    if (!id) {
      LogErr("normalizeSetManyJSON", "failSetOnMissingID", id.error()).Str("coll", coll).Write();
      return base::Fail(id.error());
    }
    bodies.push_back(std::move(body));
    ids.push_back(std::move(*id));
  }
  ASSIGN_OR_RETURN(auto tx, NewTx(ctx));
  // Registers the collection when it is new, as the transaction's collection view does.
  if (auto known = Collection(coll); !known) {
    (void)tx->Rollback();
    return base::Fail(known.error());
  }
  auto written = tx->WriteMany(ctx, opts, coll, std::move(bodies), std::move(ids));
  if (!written) {
    (void)tx->Rollback();
    return base::Fail(written.error());
  }
  RETURN_IF_ERROR(tx->Commit());
  return std::move(*written);
}

std::optional<base::Result<std::vector<std::string>>> DatabaseImpl::InsertNew(
    const base::ContextPtr& ctx, const SetOptionsPtr& opts, const std::string& coll,
    const std::vector<std::string>& jsons) {
  if (closed()) return std::nullopt;
  const WritePlan plan = PlanWrite(opts, coll);
  if (plan.indexes || !plan.ext.empty()) return std::nullopt;
  const size_t n = jsons.size();
  std::vector<std::string> ids(n), keys(n);
  std::vector<std::string> owned(n);  // bodies that had to change: an id added, compacted
  std::vector<std::string> ttl_data, ttl_meta;
  // A record's text before its body: {"meta":{"ts":T[,"exp":E]},"doc":
  struct Head {
    char text[80];
    size_t len = 0;
    void Add(std::string_view s) {
      std::memcpy(text + len, s.data(), s.size());
      len += s.size();
    }
    void Add(int64_t v) { len = static_cast<size_t>(std::to_chars(text + len, text + sizeof text, v).ptr - text); }
  };
  std::vector<Head> heads(n);
  std::vector<std::string_view> bodies(n);
  std::vector<int64_t> expiries(n);
  // (stripe << 32 | position): sorted, the stripes to lock in order, and equal ids side by side.
  std::vector<uint64_t> stripes(n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view body = jsons[i];
    auto [id, ok] = ExtractIDFromJSON(body);
    if (!ok) {
      owned[i] = jsons[i];
      auto fresh = NormalizeID(owned[i], false);
      if (!fresh) {
        LogErr("normalizeSetManyJSON", "failSetOnMissingID", fresh.error()).Str("coll", coll).Write();
        return base::Result<std::vector<std::string>>(base::Fail(fresh.error()));
      }
      id = std::move(*fresh);
      body = owned[i];
    }
    // A body that is not JSON fails on the general path, in the order it gives its errors.
    if (!IsValidJSON(body)) return std::nullopt;
    if (HasWhiteSpace(body)) {
      auto compact = CompactJSON(body);
      if (!compact) return std::nullopt;
      owned[i] = std::move(*compact);
      body = owned[i];
    }
    keys[i] = DocKey(coll, id);
    const int64_t ts = NowUnixNanos();
    const int64_t exp = ExpiryOf(plan, ts);
    Head& h = heads[i];
    h.Add(R"({"meta":{"ts":)");
    h.Add(ts);
    if (exp != 0) {
      h.Add(R"(,"exp":)");
      h.Add(exp);
    }
    h.Add(R"(},"doc":)");
    bodies[i] = body;
    expiries[i] = exp;
    stripes[i] = uint64_t{hub_->StripeIdx(coll, id)} << 32 | i;
    ids[i] = std::move(id);
  }
  // The documents in the store's key order: the existence check and the write take them as
  // they are instead of sorting them each.
  const std::vector<uint32_t> order = engine::ByteOrder(keys);
  std::vector<std::string> sorted_keys(n);
  for (size_t k = 0; k < n; ++k) sorted_keys[k] = std::move(keys[order[k]]);
  std::vector<engine::CelerantEngine::PiecePut> puts;
  const bool expiring = plan.ttl_ns > 0 || plan.kept_expiry > 0;
  puts.reserve(expiring ? 3 * n : n);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = order[k];
    // Found absent under the stripe locks below, before the write: the cache is left alone.
    puts.push_back({sorted_keys[k], {std::string_view(heads[i].text, heads[i].len), bodies[i], "}"}, true});
  }
  if (expiring) {
    ttl_data.resize(n);
    ttl_meta.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const int64_t exp = expiries[order[k]];
      if (exp <= 0) continue;
      ttl_data[k] = TtlDataKey(exp, sorted_keys[k]);
      ttl_meta[k] = TtlMetaKey(sorted_keys[k]);
      puts.push_back({ttl_data[k], {sorted_keys[k], {}, {}}});
      puts.push_back({ttl_meta[k], {ttl_data[k], {}, {}}});
    }
  }
  // In lock order, with an id given twice side by side (the general path stages its first
  // occurrence and refuses the second).
  std::sort(stripes.begin(), stripes.end(), [&](uint64_t a, uint64_t b) {
    if (a >> 32 != b >> 32) return a < b;
    return ids[static_cast<uint32_t>(a)] < ids[static_cast<uint32_t>(b)];
  });
  LockHandle locks(hub_.get());
  locks.AddCollection(coll, false);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t stripe = static_cast<uint32_t>(stripes[k] >> 32);
    const std::string& id = ids[static_cast<uint32_t>(stripes[k])];
    const bool same_stripe = k > 0 && static_cast<uint32_t>(stripes[k - 1] >> 32) == stripe;
    if (same_stripe && ids[static_cast<uint32_t>(stripes[k - 1])] == id) return std::nullopt;
    if (!id.empty() && (!same_stripe || ids[static_cast<uint32_t>(stripes[k - 1])].empty())) {
      locks.AddStripe(stripe, true);
    }
  }

  // Registers the collection when it is new, as the general path does.
  if (auto known = Collection(coll); !known) return base::Result<std::vector<std::string>>(base::Fail(known.error()));
  if (!locks.TryLock()) {
    // Waits end with the call's deadline, else after 30 seconds, as a transaction's do.
    base::ContextPtr wait = ctx;
    base::CancelFunc cancel = [] {};
    if (!ctx->Deadline()) std::tie(wait, cancel) = base::Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto st = locks.Lock(wait);
    cancel();
    if (!st) {
      return base::Result<std::vector<std::string>>(
          base::Fail(WrapError(st.error(), "failed to acquire document write lock")));
    }
  }
  struct Release {
    LockHandle& h;
    ~Release() { h.Unlock(); }
  } release{locks};
  // An index made meanwhile needs its entries: the general path writes them.
  if (IndexesFor(coll)) return std::nullopt;
  // Under the locks the store's answer holds until the write.
  auto found = store().ExistsMany(ctx, sorted_keys);
  if (!found) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    if ((*found)[i]) return base::Result<std::vector<std::string>>(base::Fail(ErrAlreadyExists));
  }
  if (auto st = store().PutMany(ctx, puts); !st) {
    LogErr("setMany", "engine.PutMany", st.error()).Str("coll", coll).Write();
    return base::Result<std::vector<std::string>>(base::Fail(WithCause(ErrTxCommitFailed, st.error())));
  }
  counters_.Inc(coll, static_cast<int64_t>(n));
  return base::Result<std::vector<std::string>>(std::move(ids));
}

DatabaseImpl::WritePlan DatabaseImpl::PlanWrite(const SetOptionsPtr& opts, const std::string& coll) {
  WritePlan plan;
  if (opts) {
    plan.mode = opts->Mode();
    plan.ttl_ns = opts->TTL().count();
    plan.ext = opts->ExtMeta();
    if (auto* kept = dynamic_cast<const setOptions*>(opts.get())) plan.kept_expiry = kept->KeptExpiry();
  }
  plan.indexes = IndexesFor(coll);
  return plan;
}

base::Result<DatabaseImpl::WriteResult> DatabaseImpl::SetJsonInternalWithBatch(
    const base::ContextPtr& ctx, const SetOptionsPtr& opts, const std::string& coll, EngineBatch& batch,
    std::string json, TxContext* tx, std::string_view known_id, bool known_absent) {
  // The caller may have normalised the id already (the transaction's view does).
  std::string id(known_id);
  if (id.empty()) {
    ASSIGN_OR_RETURN(id, NormalizeID(json, false));
  }
  if (closed()) return base::Fail(ErrEngineClosed);
  return WriteWithBatch(ctx, PlanWrite(opts, coll), coll, batch, std::move(json), tx, std::move(id), known_absent);
}

base::Result<DatabaseImpl::WriteResult> DatabaseImpl::WriteWithBatch(const base::ContextPtr& ctx,
                                                                     const WritePlan& plan, const std::string& coll,
                                                                     EngineBatch& batch, std::string json,
                                                                     TxContext* tx, std::string id,
                                                                     bool known_absent) {
  auto log_fail = [&](std::string_view tag, const base::Error& err) {
    LogErr("setJsonInternalWithBatch", tag, err).Str("coll", coll).Write();
    return err;
  };
  if (closed()) return base::Fail(ErrEngineClosed);
  const SetMode mode = plan.mode;
  std::string key = DocKey(coll, id);

  // The current version: the transaction's own staged state first, then the committed store.
  Existing cur;
  if (tx) {
    auto staged = tx->StagedRaw(key);
    if (staged.staged) {
      cur = {std::move(staged.value), true};
    } else if (!staged.deleted && !known_absent) {
      auto raw = engine_->Get(ctx, key);
      if (raw) {
        cur = {std::move(*raw), true};
      } else if (!IsError(raw.error(), ErrNotFound)) {
        return base::Fail(
            log_fail("getBatchSetDocument", WrapErrorMessage(raw.error(), ExistenceReadText(mode))));
      }
    }
  } else {
    auto raw = batch.Get(ctx, key);
    if (raw) {
      cur = {std::move(*raw), true};
    } else if (!IsError(raw.error(), ErrNotFound)) {
      return base::Fail(
          log_fail("getBatchSetDocument", WrapErrorMessage(raw.error(), ExistenceReadText(mode))));
    }
  }
  bool existed = false;
  switch (mode) {
    case SetMode::Insert:
      if (cur.found) return base::Fail(ErrAlreadyExists);
      break;
    case SetMode::Update:
      if (!cur.found) return base::Fail(ErrNotExists);
      existed = true;
      break;
    default:
      existed = cur.found && !cur.raw.empty();
      break;
  }

  auto doc = BuildRecord(std::move(json), plan);
  if (!doc)
    return base::Fail(log_fail("wrapJSONInDoc", WrapError(doc.error(), "could not wrap object in document")));
  std::string record;
  // Extended metadata that is not JSON is left out; the write goes on without it.
  if (!plan.ext.empty() && doc->SetExtendedJSON(plan.ext)) {
    record = doc->Export();
  } else {
    record = CanonicalRecord(*doc);
  }
  // The transaction keeps its own copy of what it stages: it takes the record over.
  auto put = tx && &batch == &tx->batch() ? tx->batch().PutOwned(key, std::move(record)) : batch.Put(key, record);
  if (auto st = put; !st) {
    return base::Fail(log_fail("batch.Put", WrapError(st.error(), "failed to write document to engine")));
  }

  if (const auto& up = plan.indexes) {
    DocumentMap now = doc->Map();
    if (mode == SetMode::Insert || !existed) {
      if (auto st = up->IndexDocument(id, now, batch); !st) {
        return base::Fail(
            log_fail("indices.IndexDocumentWithBatch", WrapError(st.error(), "failed to index document")));
      }
    } else {
      auto old = DecodeStoredDocument(cur.raw);
      DocumentMap old_map;
      if (old) old_map = (*old)->Map();
      if (auto st = up->UpdateDocument(id, old ? &old_map : nullptr, now, batch); !st) {
        return base::Fail(log_fail("indices.UpdateDocumentWithBatch",
                                   WrapError(st.error(), "failed to update document in indices")));
      }
    }
  }

  // A document that is not stored has no TTL records: they are written and removed with it.
  if (mode != SetMode::Insert && cur.found) DeleteTTLItemsWithBatch(ctx, key, batch, tx);
  if (doc->Meta.Expiration > 0) {
    RETURN_IF_ERROR(AddOrUpdateTTLItemsWithBatch(doc->Meta.Expiration, key, batch));
  }
  return WriteResult{std::move(id), existed};
}

base::Status DatabaseImpl::DeleteWithBatch(const base::ContextPtr& ctx, const std::string& coll,
                                           const std::string& id, EngineBatch& batch) {
  std::string key = DocKey(coll, id);
  if (auto up = IndexesFor(coll)) {
    auto raw = engine_->Get(ctx, key);
    if (raw) {
      auto doc = DecodeStoredDocument(*raw);
      if (!doc) {
        LogErr("deleteWithBatch", "fromFullDoc", doc.error()).Str("coll", coll).Write();
        return base::Fail(WrapError(doc.error(), "failed to decode document for deletion"));
      }
      DocumentMap m = (*doc)->Map();
      if (auto st = up->RemoveDocument(id, &m, batch); !st) {
        return base::Fail(WrapError(st.error(), "failed to remove document from indices"));
      }
    } else if (IsError(raw.error(), ErrNotFound)) {
      if (auto st = up->RemoveDocument(id, nullptr, batch); !st) {
        return base::Fail(WrapError(st.error(), "failed to remove document from indices"));
      }
    } else {
      LogErr("deleteWithBatch", "engine.Get", raw.error()).Str("coll", coll).Write();
      return base::Fail(WrapError(raw.error(), "failed to get document for deletion"));
    }
  }
  DeleteTTLItemsWithBatch(ctx, key, batch);
  if (auto st = batch.Delete(key); !st) {
    LogErr("deleteWithBatch", "engine.Delete", st.error()).Str("coll", coll).Write();
    return base::Fail(WrapError(st.error(), "failed to delete document"));
  }
  return base::Ok();
}

base::Status DatabaseImpl::DropCollectionLocked(const base::ContextPtr& ctx, const std::string& coll) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto batch = engine_->EngineBatch(0);
  if (!batch) {
    LogErr("dropCollection", "engine.EngineBatch", batch.error()).Str("coll", coll).Write();
    return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
  }
  BatchRollback discard{**batch};
  for (const auto& key : {CollMetaKey(coll), CollCounterKey(coll)}) {
    if (auto st = (*batch)->Delete(key); !st) {
      LogErr("dropCollection", "engine.Delete", st.error()).Str("coll", coll).Write();
      return base::Fail(WrapError(st.error(), "failed to delete collection metadata"));
    }
  }
  if (auto up = IndexesFor(coll)) {
    if (auto st = up->DropAll(**batch); !st) {
      LogErr("dropCollection", "indices.ClearWithBatch", st.error()).Str("coll", coll).Write();
      return base::Fail(st.error());
    }
  }
  indexes_->Invalidate(coll);

  std::vector<std::string> ids;
  std::string lo = CollDocPrefix(coll);
  if (auto st = store_->IterateKeys(ctx, lo, PrefixEnd(lo), false,
                                    [&](std::string_view k) -> base::Result<bool> {
                                      ids.push_back(ExtractDocumentID(k));
                                      return true;
                                    });
      !st) {
    LogErr("dropCollection", "engine.Iterate", st.error()).Str("coll", coll).Write();
    return base::Fail(WrapError(st.error(), "error during document iteration"));
  }
  for (const auto& id : ids) {
    if (auto st = DeleteWithBatch(ctx, coll, id, **batch); !st) {
      LogErr("dropCollection", "deleteWithBatch", st.error()).Str("coll", coll).Write();
      return base::Fail(WrapErrorMessage(st.error(), fmt::format("failed to delete document {}", id)));
    }
  }
  if (auto st = (*batch)->Commit(ctx); !st) {
    LogErr("dropCollection", "engine.Commit", st.error()).Str("coll", coll).Write();
    return base::Fail(WrapError(st.error(), "failed to commit batch"));
  }
  indexes_->Invalidate(coll);
  counters_.Delete(coll);
  return base::Ok();
}

}  // namespace ostrel::db::docs
