// Document reads of the database object: committed data only, no lock of the lock hub.
#include <future>
#include <thread>

#include "ostrel/db/cursor.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

constexpr size_t kFetchGroup = 100;

}  // namespace

base::Result<bool> DatabaseImpl::ExistsDoc(const base::ContextPtr& ctx, const std::string& coll,
                                           const std::string& id) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto raw = engine_->Get(ctx, DocKey(coll, id));
  if (!raw) {
    if (IsError(raw.error(), ErrNotFound)) return base::Fail(ErrNotFound);
    auto err = WrapError(raw.error(), "failed to get document from engine");
    LogErr("get", "engine.Get", err).Str("coll", coll).Write();
    return base::Fail(err);
  }
  auto doc = DecodeStoredDocument(*raw);
  if (!doc) {
    auto err = WrapError(doc.error(), "failed to decode document");
    LogErr("get", "decode", err).Str("coll", coll).Write();
    return base::Fail(err);
  }
  if ((*doc)->Expired()) {
    LogErr("get", "expired", ErrNotFound).Str("coll", coll).Write();
    return base::Fail(ErrNotFound);
  }
  if (auto e = logger_->Inf(); e.Enabled()) {
    LogAt(std::move(e), "exists", "success")
        .Str("coll", coll)
        .Str("docID", id)
        .Num("rawLen", static_cast<int64_t>(raw->size()))
        .Num("timeStamp", (*doc)->Metadata().Timestamp)
        .Write();
  }
  return true;
}

base::Result<DocumentPtr> DatabaseImpl::GetDoc(const base::ContextPtr& ctx, const std::string& coll,
                                               const std::string& id, const ConditionGroupPtr& cond) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto raw = engine_->Get(ctx, DocKey(coll, id));
  if (!raw) {
    if (IsError(raw.error(), ErrNotFound)) return base::Fail(ErrNotFound);
    auto err = WrapError(raw.error(), "failed to get document from engine");
    LogErr("get", "engine.Get", err).Str("coll", coll).Write();
    return base::Fail(err);
  }
  auto doc = DecodeStoredDocument(*raw);
  if (!doc) return base::Fail(WrapError(doc.error(), "failed to decode document"));
  if ((*doc)->Expired()) return base::Fail(ErrNotFound);
  if (cond) {
    ASSIGN_OR_RETURN(bool ok, MatchCondition(coll, (*doc)->Map(), cond));
    if (!ok) {
      LogErr("get", "evaluator.nomatch", ErrNotFound).Str("coll", coll).Write();
      return base::Fail(ErrNotFound);
    }
  }
  if (auto e = logger_->Inf(); e.Enabled()) {
    LogAt(std::move(e), "get", "success")
        .Str("coll", coll)
        .Str("docID", id)
        .Num("rawLen", static_cast<int64_t>(raw->size()))
        .Num("timeStamp", (*doc)->Metadata().Timestamp)
        .Write();
  }
  return *doc;
}

base::Result<CursorPtr> DatabaseImpl::GetMany(const base::ContextPtr& ctx, const std::string& coll,
                                              GetByCond by, int64_t skip, int64_t limit,
                                              const std::vector<std::string>& texts) {
  if (closed()) return base::Fail(ErrEngineClosed);
  int64_t hard = hard_limit_.load();
  if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
  base::Result<Found> found = Found{};
  std::string_view reader;
  switch (by) {
    case GetByCond::IDs:
      reader = "getManyByID";
      found = GetManyByIDs(ctx, coll, skip, limit, texts);
      break;
    case GetByCond::Prefixes:
    case GetByCond::PrefixesReverse:
      reader = by == GetByCond::Prefixes ? "getManyByPrefix" : "getManyByPrefixReverse";
      found = GetManyByPrefixes(ctx, coll, skip, limit, texts, by == GetByCond::PrefixesReverse);
      break;
    case GetByCond::Range:
    case GetByCond::RangeReverse: {
      bool rev = by == GetByCond::RangeReverse;
      reader = rev ? "getManyByRangeReverse" : "getManyByRange";
      if (texts.size() != 2) {
        auto err = NewError(rev ? "GetByRangeReverse requires exactly 2 strings (start and end)"
                                : "GetByRange requires exactly 2 strings (start and end)");
        LogErr("getMany", rev ? "GetByRangeReverse" : "GetByRange", err).Str("coll", coll).Write();
        return base::Fail(err);
      }
      found = GetManyByRange(ctx, coll, skip, limit, texts[0], texts[1], rev);
      break;
    }
    default:
      return base::Fail(NewError(fmt::format("invalid GetByCond value: {}", static_cast<int>(by))));
  }
  if (!found) {
    auto err = WrapError(found.error(), "failed to retrieve documents");
    LogErr("getMany", reader, err).Str("coll", coll).Write();
    return base::Fail(err);
  }
  LogAt(logger_->Inf(), "getMany", reader)
      .Str("coll", coll)
      .Num("skip", skip)
      .Num("limit", limit)
      .Num("count", static_cast<int64_t>(found->size()))
      .Write();
  return NewCursor(std::move(*found), {coll, name_}, logger_);
}

base::Result<DatabaseImpl::Found> DatabaseImpl::GetManyByIDs(const base::ContextPtr& ctx,
                                                             const std::string& coll, int64_t skip,
                                                             int64_t limit,
                                                             const std::vector<std::string>& ids_in) {
  Found out;
  if (ids_in.empty()) return out;
  std::vector<std::string> ids = ids_in;
  if (skip > 0) {
    if (static_cast<size_t>(skip) >= ids.size()) return out;
    ids.erase(ids.begin(), ids.begin() + skip);
  }
  if (limit > 0 && static_cast<size_t>(limit) < ids.size()) ids.resize(static_cast<size_t>(limit));

  // Groups of up to 100 concurrent reads, in id order; results keep the order of the ids.
  struct Slot {
    DocumentPtr doc;
    base::Error err;
  };
  for (size_t start = 0; start < ids.size(); start += kFetchGroup) {
    size_t end = std::min(ids.size(), start + kFetchGroup);
    std::vector<Slot> slots(end - start);
    auto fetch = [&](size_t i) {
      auto raw = engine_->Get(ctx, DocKey(coll, ids[start + i]));
      if (!raw) {
        // A missing document is no failure; a store or context failure is reported.
        if (!IsError(raw.error(), ErrNotFound)) slots[i].err = raw.error();
        return;
      }
      auto doc = DecodeStoredDocument(*raw);
      if (!doc || (*doc)->Expired()) return;
      slots[i].doc = std::move(*doc);
    };
    if (slots.size() == 1) {
      fetch(0);
    } else {
      std::vector<std::jthread> tasks;
      tasks.reserve(slots.size());
      for (size_t i = 0; i < slots.size(); ++i) tasks.emplace_back(fetch, i);
    }
    if (ctx->Done()) return base::Fail(ctx->Err());
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].err.ok()) return base::Fail(slots[i].err);
      if (slots[i].doc) out.Add(ids[start + i], std::move(slots[i].doc));
    }
  }
  return out;
}

namespace {
// The paged collector shared by the prefix and range reads. Their windows lie inside the
// collection's key prefix, so an id is the rest of its key.
struct Pager {
  int64_t skip;
  int64_t limit;
  size_t prefix_len;
  CursorRecords* out;
  int64_t skipped = 0;
  int64_t now = NowUnixNanos();  // one clock reading per walk
  base::Result<bool> operator()(std::string_view k, std::string_view v) {
    if (limit > 0 && static_cast<int64_t>(out->size()) >= limit) return false;
    // The common record form is kept as bytes; any other is decoded whole.
    int64_t expiration = 0;
    std::string_view body;
    documentPtr doc;
    if (!ScanCanonicalRecord(v, expiration, body)) {
      auto decoded = DecodeStoredRecord(v);
      if (!decoded) return true;
      doc = std::move(*decoded);
      expiration = doc->Meta.Expiration;
    }
    if (expiration > 0 && expiration < now) return true;
    if (skipped < skip) {
      ++skipped;
      return true;
    }
    std::string_view id = k.size() > prefix_len ? k.substr(prefix_len) : std::string_view();
    if (doc) {
      out->Add(id, std::move(doc));
    } else {
      out->AddRecord(id, v);
    }
    return true;
  }
};
}  // namespace

base::Result<DatabaseImpl::Found> DatabaseImpl::GetManyByPrefixes(const base::ContextPtr& ctx,
                                                                  const std::string& coll, int64_t skip,
                                                                  int64_t limit,
                                                                  const std::vector<std::string>& prefixes,
                                                                  bool reverse) {
  Found out;
  Pager pager{skip, limit, CollDocPrefix(coll).size(), &out};
  for (const auto& p : prefixes) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    std::string lo = DocKey(coll, p);
    std::string hi = PrefixEnd(lo);
    auto fn = [&pager](std::string_view k, std::string_view v) { return pager(k, v); };
    if (reverse) {
      RETURN_IF_ERROR(engine_->IterateReverse(ctx, hi, lo, fn));
    } else if (auto st = engine_->Iterate(ctx, lo, hi, fn); !st) {
      return base::Fail(
          WrapErrorMessage(st.error(), fmt::format("failed to iterate documents with prefix {}", p)));
    }
  }
  return out;
}

base::Result<DatabaseImpl::Found> DatabaseImpl::GetManyByRange(const base::ContextPtr& ctx,
                                                               const std::string& coll, int64_t skip,
                                                               int64_t limit, const std::string& from,
                                                               const std::string& to, bool reverse) {
  Found out;
  Pager pager{skip, limit, CollDocPrefix(coll).size(), &out};
  std::string lo = DocKey(coll, from);
  std::string hi = PrefixEnd(DocKey(coll, to));
  auto fn = [&pager](std::string_view k, std::string_view v) { return pager(k, v); };
  if (reverse) {
    RETURN_IF_ERROR(engine_->IterateReverse(ctx, hi, lo, fn));
  } else {
    RETURN_IF_ERROR(engine_->Iterate(ctx, lo, hi, fn));
  }
  return out;
}

base::Result<int64_t> DatabaseImpl::CountDocuments(const base::ContextPtr& ctx, const std::string& coll,
                                                   CountMode mode) {
  if (closed()) return base::Fail(ErrEngineClosed);
  if (mode == CountMode::Estimated) return counters_.Value(coll);
  int64_t n = 0;
  std::string lo = CollDocPrefix(coll);
  base::Status st;
  if (mode == CountMode::Fast) {
    st = store_->IterateKeys(ctx, lo, PrefixEnd(lo), false, [&](std::string_view) -> base::Result<bool> {
      if (ctx->Done()) return base::Fail(WrapError(ctx->Err(), "context cancelled during count"));
      ++n;
      return true;
    });
  } else {
    st = engine_->Iterate(ctx, lo, PrefixEnd(lo),
                          [&](std::string_view, std::string_view v) -> base::Result<bool> {
                            if (ctx->Done())
                              return base::Fail(WrapError(ctx->Err(), "context cancelled during count"));
                            auto doc = DecodeStoredDocument(v);
                            if (doc && !(*doc)->Expired()) ++n;
                            return true;
                          });
  }
  if (!st) return base::Fail(WrapError(st.error(), "failed to count documents in collection"));
  counters_.Set(coll, n);
  StoreCollCounters();
  return n;
}

base::Result<CountBoundedResult> DatabaseImpl::CountDocumentsBounded(const base::ContextPtr& ctx,
                                                                     const std::string& coll, int64_t skip,
                                                                     int64_t limit) {
  ASSIGN_OR_RETURN(BoundedCount counter, BoundedCount::Start(skip, limit));
  if (closed()) return base::Fail(ErrEngineClosed);
  std::string lo = CollDocPrefix(coll);
  auto st = engine_->Iterate(
      ctx, lo, PrefixEnd(lo), [&](std::string_view, std::string_view v) -> base::Result<bool> {
        if (ctx->Done()) return base::Fail(WrapError(ctx->Err(), "context cancelled during bounded count"));
        return counter.Take(v);
      });
  if (!st) return base::Fail(WrapError(st.error(), "failed to count bounded documents in collection"));
  const CountBoundedResult& r = counter.result();
  if (skip == 0 && !r.Partial) {
    counters_.Set(coll, r.Count);
    StoreCollCounters();
  }
  return r;
}

}  // namespace ostrel::db::docs
