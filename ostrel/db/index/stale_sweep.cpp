#include "ostrel/db/index/stale_sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "ostrel/db/db_support.h"
#include "ostrel/db/lock_hub.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

constexpr std::string_view kCompoundSeg = "@compound";
constexpr auto kLockWait = std::chrono::seconds(30);

enum class Verdict { Keep, Stale };

struct Item {
  std::string key;
  std::string coll;
  std::vector<std::string> ids;  // candidate document ids; none when the entry's index is gone
};

// The indexes an entry key belongs to: the compound index of its name, or every single-field
// index over its field. available is false when the collection's registry could not be loaded.
struct Resolved {
  bool available = true;
  std::vector<IndexPtr> indexes;
};

class Judge {
 public:
  Judge(DatabaseCore& db, indexCache& cache) : db_(db), cache_(cache) {}

  // fresh: resolve the index through the cache now instead of the run's table.
  Verdict judge(std::string_view key, bool fresh, Item* item) {
    std::string_view rest = key.substr(kIndexEntryPrefix.size());
    size_t s1 = rest.find(kSep);
    if (s1 == std::string_view::npos) return Verdict::Keep;
    size_t s2 = rest.find(kSep, s1 + 1);
    if (s2 == std::string_view::npos) return Verdict::Keep;
    std::string coll(rest.substr(0, s1));
    std::string seg(rest.substr(s1 + 1, s2 - s1 - 1));
    std::string ref = coll + kSep + seg;
    if (seg == kCompoundSeg) {
      size_t s3 = rest.find(kSep, s2 + 1);
      if (s3 == std::string_view::npos) return Verdict::Keep;
      ref += kSep;
      ref += rest.substr(s2 + 1, s3 - s2 - 1);
    }
    Resolved r = fresh ? resolve(coll, seg, ref) : lookup(coll, seg, ref);
    item->key.assign(key);
    item->coll = coll;
    item->ids.clear();
    // An unloadable registry is no proof that the index is gone.
    if (!r.available) return Verdict::Keep;
    if (r.indexes.empty()) return Verdict::Stale;
    const auto* ks = keySpaceOf(r.indexes[0].get());
    if (ks == nullptr) return Verdict::Keep;
    std::string id = ks->getDocIDFromKey(key);
    if (id.empty()) return Verdict::Keep;
    item->ids.push_back(id);
    // A single-field value holding the separator byte makes the key read as a shorter value and
    // a longer id: every later split is a candidate id too, so such entries are not lost.
    if (seg != kCompoundSeg) {
      std::string_view tail = std::string_view(key).substr(key.size() - id.size());
      for (size_t p = tail.find(kSep); p != std::string_view::npos; p = tail.find(kSep, p + 1)) {
        if (p + 1 < tail.size()) item->ids.emplace_back(tail.substr(p + 1));
      }
    }
    for (const auto& cand : item->ids) {
      auto raw = db_.engine()->Get(IndexBg(), makeDocIdForEngine(coll, cand));
      if (!raw) {
        if (IsError(raw.error(), ErrNotFound)) continue;
        return Verdict::Keep;  // a failed read proves nothing
      }
      auto doc = DecodeStoredDocument(*raw);
      if (!doc) return Verdict::Keep;
      DocumentMap map = (*doc)->Map();
      for (const auto& idx : r.indexes) {
        const auto* space = keySpaceOf(idx.get());
        if (space == nullptr) continue;
        auto keys = space->documentEntryKeys(cand, map);
        if (!keys) continue;
        if (std::find(keys->begin(), keys->end(), key) != keys->end()) return Verdict::Keep;
      }
    }
    return Verdict::Stale;
  }

 private:
  Resolved lookup(const std::string& coll, const std::string& seg, const std::string& ref) {
    auto it = table_.find(ref);
    if (it != table_.end()) return it->second;
    Resolved r = resolve(coll, seg, ref);
    table_.emplace(ref, r);
    return r;
  }

  Resolved resolve(const std::string& coll, const std::string& seg, const std::string& ref) {
    Resolved r;
    auto reg = cache_.getOrError(coll);
    if (!reg) {
      if (warned_.insert(coll).second) {
        db_.LogErr("sweepStaleIndexEntries", "indexCache.get", reg.error()).Str("coll", coll).Write();
      }
      r.available = false;
      return r;
    }
    if (seg == kCompoundSeg) {
      std::string name = ref.substr(coll.size() + seg.size() + 2);
      if (auto idx = (*reg)->Get(name); idx && asCompoundIndex(idx.get()) != nullptr) {
        r.indexes.push_back(idx);
      }
      return r;
    }
    for (const auto& idx : (*reg)->IndexList()) {
      if (asCompoundIndex(idx.get()) == nullptr && idx->Field() == seg) r.indexes.push_back(idx);
    }
    return r;
  }

  DatabaseCore& db_;
  indexCache& cache_;
  std::map<std::string, Resolved> table_;
  std::unordered_set<std::string> warned_;
};

// Deletes the entries that are still stale once the documents they name are locked, so an
// entry a writer has just made for its document is never taken away.
base::Status Flush(DatabaseCore& db, Judge& judge, const base::ContextPtr& ctx, std::vector<Item>& pending,
                   SweepStats& stats) {
  if (pending.empty()) return base::Ok();
  std::map<std::string, std::vector<const Item*>> by_coll;
  for (const auto& it : pending) by_coll[it.coll].push_back(&it);
  for (const auto& [coll, items] : by_coll) {
    LockHandle h(&db.hub());
    h.AddCollection(coll, false);
    for (const Item* it : items) {
      for (const auto& id : it->ids) h.AddStripe(db.hub().StripeIdx(coll, id), true);
    }
    h.Normalize();
    auto [lctx, cancel] = base::Context::WithTimeout(ctx, kLockWait);
    auto locked = h.Lock(lctx);
    cancel();
    if (!locked)
      return base::Fail(WrapError(locked.error(), "failed to lock documents for stale entry removal"));
    struct Unlock {
      LockHandle& h;
      ~Unlock() { h.Unlock(); }
    } unlock{h};
    std::vector<std::string> doomed;
    for (const Item* it : items) {
      Item again;
      if (judge.judge(it->key, true, &again) == Verdict::Stale) doomed.push_back(it->key);
    }
    if (doomed.empty()) continue;
    auto batch = db.engine()->EngineBatch(0);
    if (!batch) return base::Fail(WrapError(batch.error(), "failed to create batch writer"));
    for (const auto& k : doomed) (void)(*batch)->Delete(k);  // the commit decides
    if (auto st = (*batch)->Commit(ctx); !st) {
      (void)(*batch)->Rollback();
      return base::Fail(WrapError(st.error(), "failed to commit stale index entry deletions"));
    }
    stats.Deleted += static_cast<int64_t>(doomed.size());
  }
  pending.clear();
  return base::Ok();
}

}  // namespace

base::Result<SweepStats> sweepStaleIndexEntries(DatabaseCore& db, indexCache& cache,
                                                const base::ContextPtr& ctx, const SweepOptions& opts) {
  if (db.closed()) return base::Fail(ErrEngineClosed);
  const int64_t batch_size = opts.BatchSize <= 0 ? 500 : opts.BatchSize;
  const auto pause = opts.SleepBetweenBatches.count() <= 0
                         ? std::chrono::nanoseconds(std::chrono::milliseconds(100))
                         : opts.SleepBetweenBatches;
  const EnginePtr& engine = db.engine();
  const std::string end = PrefixEnd(kIndexEntryPrefix);
  std::string cursor(kIndexEntryPrefix);
  if (opts.Resume) {
    auto cp = engine->Get(ctx, kSweepCheckpointKey);
    if (cp && !cp->empty()) cursor = *cp;
  }

  SweepStats stats;
  Judge judge(db, cache);
  std::vector<Item> pending;
  std::string last;
  int64_t in_batch = 0;
  base::Status err = base::Ok();
  // With a context of its own: a run stopped by its context still records where it got to.
  auto checkpoint = [&] {
    if (!last.empty()) (void)engine->Put(base::Background(), kSweepCheckpointKey, last + '\0');
  };

  bool finished = false;
  while (!finished && err) {
    // Keys are gathered first and judged after the walk, so no document read or lock wait
    // happens while the store's walk is open.
    std::vector<std::string> chunk;
    const size_t want = static_cast<size_t>(batch_size - in_batch);
    auto st = IterateEngineKeys(*engine, cursor, end, false, [&](std::string_view k) -> base::Result<bool> {
      chunk.emplace_back(k);
      return chunk.size() < want;
    });
    if (!st) {
      err = base::Fail(WrapError(st.error(), "failed to walk index entries"));
      break;
    }
    finished = chunk.size() < want;
    for (const auto& key : chunk) {
      if (ctx->Done()) {
        err = base::Fail(ctx->Err());
        break;
      }
      last = key;
      ++stats.Examined;
      ++in_batch;
      Item item;
      if (judge.judge(key, false, &item) == Verdict::Stale) pending.push_back(std::move(item));
      if (in_batch >= batch_size) {
        if (auto f = Flush(db, judge, ctx, pending, stats); !f) {
          err = f;
          break;
        }
        in_batch = 0;
        checkpoint();
        if (opts.OnProgress) opts.OnProgress(stats);
        if (!opts.DisableThrottle && ctx->WaitFor(pause)) {
          err = base::Fail(ctx->Err());
          break;
        }
      }
    }
    if (!last.empty()) cursor = last + '\0';
  }

  auto f = Flush(db, judge, ctx, pending, stats);
  if (err && !f) err = f;
  if (!err) {
    checkpoint();
  } else {
    (void)engine->Delete(ctx, kSweepCheckpointKey);
    stats.Done = true;
  }
  if (opts.OnProgress) opts.OnProgress(stats);
  if (!err) return base::Fail(err.error());
  return stats;
}

}  // namespace ostrel::db::index
