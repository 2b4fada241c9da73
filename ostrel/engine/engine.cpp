/*
 * Puts a reader/writer lock, value caches and optional encryption between callers and a RocksDB
 * database, with all state held in one shared Core. Open builds the caches, the cipher and the
 * database under the exclusive lock. Reads, puts, walks and handle creation then hold the lock
 * shared, while DeleteRange and Close take it exclusively. Writes bring the plaintext cache up to
 * date once the store has accepted them, and ViewMany fills it with what it had to read. Close
 * detaches the handles given out before it destroys the database.
 */
#include "ostrel/engine/engine.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <shared_mutex>

#include <fmt/format.h>
#include <rocksdb/write_batch.h>

#include "ostrel/engine/batch.h"
#include "ostrel/engine/core.h"
#include "ostrel/engine/handle_states.h"
#include "ostrel/engine/manifest_tail.h"
#include "ostrel/engine/store_options.h"
#include "ostrel/errors.h"

namespace ostrel::engine {

using internal::ContextError;
using internal::Core;
using internal::EmptyWindow;
using internal::SkipPerfCounters;
using internal::StoreError;

namespace {

constexpr std::string_view kOpenTag = "rocksdb.Open";

rocksdb::Slice S(std::string_view v) { return {v.data(), v.size()}; }

// The store's disk footprint: every file of its directory except its own text log and lock.
int64_t DirectorySize(const std::string& path) {
  // A directory that cannot be opened yields an end iterator and so a total of 0 instead of an
  // exception.
  std::error_code ec;
  int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "LOCK" || name == "LOG" || name.starts_with("LOG.old")) continue;
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    const auto size = entry.file_size(fec);
    // A file may vanish between the listing and this query, for example after a compaction. Its
    // size is then an error value, which must not enter the sum.
    if (!fec) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace

CelerantEngine::CelerantEngine(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The shared lock is released before Close runs, because Close takes the same mutex exclusively
// and would otherwise wait on its own thread. A destructor cannot report the status, so it is
// dropped.
CelerantEngine::~CelerantEngine() {
  bool open;
  {
    std::shared_lock lock(core_->mu);
    open = core_->open();
  }
  if (open) (void)Close();
}

const std::string& CelerantEngine::path() const { return core_->path; }
bool CelerantEngine::encrypted() const { return core_->encrypted(); }

base::Result<std::unique_ptr<CelerantEngine>> CelerantEngine::New(std::string_view path,
                                                                  const std::vector<Option>& options) {
  Options opts = DefaultOptions();
  // Options are applied in the given order, so a later one overrides an earlier one that sets the
  // same field. An empty Option is passed over.
  for (const auto& o : options) {
    if (o) o(opts);
  }
  auto core = std::make_shared<Core>();
  core->path = std::string(path);
  // The constructor is private, so make_unique cannot be used. If Open fails, the engine is
  // destroyed here and the caller gets only the error.
  std::unique_ptr<CelerantEngine> engine(new CelerantEngine(core));
  RETURN_IF_ERROR(engine->Open(opts));
  return engine;
}

base::Status CelerantEngine::Open(const Options& opts) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (opts.Logger) {
    c.log = opts.Logger;
  } else {
    c.log = NewDiscardLog();
    c.log_auto_created = true;
  }
  // Zero and negative settings mean the default. The limit is exclusive where Put and ViewMany
  // test it: with 2048, a value of 2047 bytes may be cached and one of 2048 bytes may not.
  c.cached_val_max = opts.CachedValMaxSize > 0 ? static_cast<size_t>(opts.CachedValMaxSize) : 2048;
  const int enc_cache = opts.EncryptionCacheSize > 0 ? opts.EncryptionCacheSize : 2000;
  c.decrypted_cache = std::make_unique<ValueCache>(enc_cache);
  if (!opts.EncryptionPassphrase.empty()) {
    c.cipher = std::make_unique<ValueCipher>(opts.EncryptionPassphrase, enc_cache, static_cast<int>(c.cached_val_max));
  } else if (opts.DocumentCacheSize > 0) {
    // Encrypting engines keep plaintexts in the decrypted-value cache instead.
    c.value_cache = std::make_unique<ValueCache>(opts.DocumentCacheSize);
  }
  c.async_cache_in_batch = opts.AsyncDocCacheInBatch;
  c.batch_auto_commit = opts.BatchAutoCommit;
  c.read_only = opts.ReadOnly;

  StoreOptions so = MakeStoreOptions(opts, c.path);
  c.wopt = so.write;
  // RocksDB options refer to their Env by raw pointer, so the core takes over the environment and
  // keeps it beyond this function.
  c.env = std::move(so.env);
  c.kv_logger = so.logger;
  // A read-only engine gets neither an iterator pool nor a disk guard, so its walks make their own
  // iterators and its Close skips the flush. Listeners have to be in the options before the
  // database is opened with them.
  if (!opts.ReadOnly) {
    c.iter_pool = std::make_shared<internal::IteratorPool>();
    so.options.listeners.push_back(internal::IteratorPool::ClearingListener(c.iter_pool));
    c.disk = std::make_shared<internal::DiskGuard>(c.path, opts.FreeSpaceReserve);
    so.options.listeners.push_back(c.disk);
    // The guard alone resumes the store after a background failure (see disk_guard.h).
    so.options.max_bgerror_resume_count = 0;
  }
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = opts.ReadOnly ? rocksdb::DB::OpenForReadOnly(so.options, c.path, &db)
                                    : rocksdb::DB::Open(so.options, c.path, &db);
  // Cutting the manifest changes the store's files, so a read-only open never tries it. The open
  // is repeated once, and only when something was cut; otherwise s still holds the first
  // corruption and is reported below.
  if (s.IsCorruption() && !opts.ReadOnly) {
    // A power cut while a version edit waited for its sync leaves its page torn; the edit was
    // never acknowledged, so the store opens at the state before it.
    auto trimmed = TrimTornManifestTail(c.path);
    if (!trimmed) {
      c.LogError("open", kOpenTag, trimmed.error());
    } else if (!trimmed->manifest.empty()) {
      c.LogWarning("open", kOpenTag,
                   fmt::format("Cut the torn tail of {} ({} bytes after the last whole record at {})",
                               trimmed->manifest, trimmed->dropped, trimmed->kept));
      s = rocksdb::DB::Open(so.options, c.path, &db);
    }
  }
  if (!s.ok()) {
    return base::Fail(c.StoreFailure("open", kOpenTag, s));
  }
  // The core owns the database from here on. Each failure path above leaves c.db unset.
  c.db.reset(db);
  c.LogTrace("open", kOpenTag, fmt::format("Storage engine opened at {}", c.path));
  return base::Ok();
}

// With encryption on, the store receives the sealed bytes and the cache is told of the key without
// a value. The cache hears of the write twice: Begin before it, and AfterWrite only when the store
// has accepted it.
base::Status CelerantEngine::Put(const base::ContextPtr& ctx, std::string_view key, std::string_view value) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable("Put", ctx));
  ValueCache* cache = c.plain_cache();
  // The decrypted-value cache is filled by reads and commits only.
  const bool fill = cache && !c.encrypted() && value.size() < c.cached_val_max;
  // The touch points at the value parameter itself, not at a copy, so it must not be used after
  // this call.
  ValueCache::Touch touch{key, fill ? &value : nullptr};
  if (cache) cache->Begin(touch);
  std::string sealed;
  rocksdb::Slice stored = S(value);
  if (c.encrypted()) {
    auto r = c.cipher->Encrypt(value);
    if (!r) {
      c.LogError("Put", "encrypt", r.error());
      return base::Fail(r.error());
    }
    sealed = std::move(*r);
    stored = S(sealed);
  }
  // The space check counts the bytes that will really be stored, which for an encrypting engine is
  // the sealed length and not the length of value.
  RETURN_IF_ERROR(c.Writable("Put", key.size() + stored.size()));
  const rocksdb::Status s = c.ResumingWrite("Put", [&] { return c.db->Put(c.wopt, S(key), stored); });
  if (!s.ok()) {
    return base::Fail(c.StoreFailure("Put", "db.Set", s));
  }
  if (cache) cache->AfterWrite(touch);
  return base::Ok();
}

// The view that Read passes on is valid only during the callback, so the bytes are copied into out
// there. If Read fails, out is discarded.
base::Result<std::string> CelerantEngine::Get(const base::ContextPtr& ctx, std::string_view key) {
  std::string out;
  auto copy = [&out](std::string_view v) {
    out.assign(v);
    return true;
  };
  RETURN_IF_ERROR(Read("Get", ctx, key, copy));
  return out;
}

base::Status CelerantEngine::View(const base::ContextPtr& ctx, std::string_view key, const KeyVisitor& visit) {
  return Read("View", ctx, key, visit);
}

// The visitor runs while the shared lock is held. Calling Close or DeleteRange from it would
// deadlock, since both wait for every shared holder to leave.
base::Status CelerantEngine::Read(std::string_view fn, const base::ContextPtr& ctx, std::string_view key,
                                  const KeyVisitor& visit) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable(fn, ctx));
  return c.ViewCommitted(fn, "", key, visit);
}

base::Status CelerantEngine::ViewMany(const base::ContextPtr& ctx, const std::vector<std::string_view>& keys,
                                      const ostrel::PlaceVisitor& visit) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable("ViewMany", ctx));
  // The check for no keys comes after Usable, so a closed engine or an ended context is reported
  // even for an empty request.
  if (keys.empty()) return base::Ok();
  ValueCache* cache = c.plain_cache();
  // Positions in keys that the cache could not answer. Without a cache this is every position, and
  // tokens stays empty.
  std::vector<uint32_t> missed;
  std::vector<ValueCache::Token> tokens;
  if (cache) {
    cache->VisitManyOrBegin(keys, visit, missed, tokens);
  } else {
    missed.resize(keys.size());
    std::iota(missed.begin(), missed.end(), 0u);
  }
  const size_t n = missed.size();
  if (n == 0) return base::Ok();
  std::vector<std::string_view> wanted(n);
  for (size_t j = 0; j < n; ++j) wanted[j] = keys[missed[j]];
  // Three numberings are in play: j in sorted order, order[j] in wanted, and missed[order[j]] in
  // keys. With keys c, a, b and only a cached, missed is {0, 2}, wanted is {c, b} and order is {1,
  // 0}; the first result, j = 0, belongs to missed[1] = 2, which is b.
  const std::vector<uint32_t> order = ByteOrder(wanted);
  std::vector<rocksdb::Slice> slices(n);
  for (size_t j = 0; j < n; ++j) slices[j] = S(wanted[order[j]]);
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  SkipPerfCounters();
  c.db->MultiGet(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data(),
                 /*sorted_input=*/true);
  // One buffer serves every decrypted value, so a view given to visit is overwritten by the next
  // key.
  std::string plain;
  for (size_t j = 0; j < n; ++j) {
    // A missing key is not an error: visit is simply not called for its position. A store or
    // decryption failure ends the call, but visits already made are not undone.
    if (statuses[j].IsNotFound()) continue;
    if (!statuses[j].ok()) return base::Fail(c.StoreFailure("ViewMany", "db.MultiGet", statuses[j]));
    const uint32_t i = missed[order[j]];
    std::string_view value(values[j].data(), values[j].size());
    if (c.encrypted()) {
      if (auto r = c.cipher->Open(value, plain); !r) {
        c.LogError("ViewMany", "decrypt", r.error());
        return base::Fail(r.error());
      }
      value = plain;
    }
    visit(i, value);
    // Other threads may write under the shared lock while this read runs. The token was taken
    // before the store was read, so a value that a newer write has replaced is refused and does
    // not become a stale entry.
    if (cache && value.size() < c.cached_val_max) cache->FillIfUnchanged(keys[i], tokens[i], value);
  }
  return base::Ok();
}

base::Status CelerantEngine::Delete(const base::ContextPtr& ctx, std::string_view key) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable("Delete", ctx));
  // A delete stores the key and no value, so only the key's length is counted.
  RETURN_IF_ERROR(c.Writable("Delete", key.size()));
  const rocksdb::Status s = c.ResumingWrite("Delete", [&] { return c.db->Delete(c.wopt, S(key)); });
  if (!s.ok() && !s.IsNotFound()) {
    return base::Fail(c.StoreFailure("Delete", "db.Delete", s));
  }
  // The entry is dropped after the store has removed the key and before the call returns, so the
  // caller's next read does not find the old value in the cache.
  if (ValueCache* cache = c.plain_cache()) cache->Invalidate(key);
  return base::Ok();
}

base::Result<bool> CelerantEngine::Exists(const base::ContextPtr& ctx, std::string_view key) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable("Exists", ctx));
  return c.ExistsCommitted("Exists", "db.Get", key);
}

// The views made here die with the call, which is fine because the result holds positions and not
// views.
std::vector<uint32_t> ByteOrder(const std::vector<std::string>& keys) {
  return ByteOrder(std::vector<std::string_view>(keys.begin(), keys.end()));
}

// Keys of one batch share a long prefix (the collection's), so they are ordered by the eight
// bytes after the common prefix, as one integer, and compared whole only where those are equal.
std::vector<uint32_t> ByteOrder(const std::vector<std::string_view>& keys) {
  const size_t n = keys.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Sorted input keeps its positions 0 to n-1. An empty list counts as sorted and leaves here too,
  // which makes the keys[0] below valid.
  if (std::is_sorted(keys.begin(), keys.end())) return order;
  // Starts at the first key's length and shrinks with each key. For user/12, user/1, user/2 it
  // goes 7, 6, 5, leaving the tails 12, 1 and 2 and the resulting order {1, 0, 2}. It never
  // exceeds any key's length, so the substr calls below cannot throw.
  size_t common = keys[0].size();
  for (size_t i = 1; i < n && common > 0; ++i) {
    const std::string_view k = keys[i];
    const size_t m = std::min(common, k.size());
    common = static_cast<size_t>(std::mismatch(k.begin(), k.begin() + static_cast<ptrdiff_t>(m), keys[0].begin()).first -
                                 k.begin());
  }
  struct Item {
    uint64_t head;  // the eight bytes after the common prefix, big-endian, zero past the end
    uint32_t idx;
  };
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view k = keys[i];
    uint64_t head = 0;
    for (size_t j = 0; j < 8; ++j) {
      const size_t at = common + j;
      // Bytes are packed most significant first, so comparing the integers compares the bytes from
      // left to right. The cast to unsigned char matters: a signed byte of 0x80 or more would
      // spread its sign over the bytes already packed.
      head = (head << 8) | (at < k.size() ? static_cast<unsigned char>(k[at]) : 0u);
    }
    items[i] = {head, static_cast<uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.head != b.head) return a.head < b.head;
    // Equal heads may still differ in length within them (a zero byte against the end).
    const int c = keys[a.idx].substr(common).compare(keys[b.idx].substr(common));
    // std::sort is not stable, so equal keys are separated by position. PutMany relies on this:
    // when a key is given twice, the later put must come later in the batch to win.
    return c != 0 ? c < 0 : a.idx < b.idx;
  });
  for (size_t i = 0; i < n; ++i) order[i] = items[i].idx;
  return order;
}

base::Result<std::vector<bool>> CelerantEngine::ExistsMany(const base::ContextPtr& ctx,
                                                           const std::vector<std::string>& keys) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable("ExistsMany", ctx));
  const size_t n = keys.size();
  // The store sorts unsorted keys itself through a virtual comparison per step, which was most
  // of the call for a thousand keys: they are handed over sorted (the store's byte order).
  const std::vector<uint32_t> order = ByteOrder(keys);
  std::vector<rocksdb::Slice> slices(n);
  for (size_t i = 0; i < n; ++i) slices[i] = S(keys[order[i]]);
  std::vector<rocksdb::PinnableSlice> values(n);
  SkipPerfCounters();
  std::vector<rocksdb::Status> statuses(n);
  c.db->MultiGet(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data(),
                 /*sorted_input=*/true);
  std::vector<bool> found(n);
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i].IsNotFound()) continue;
    if (!statuses[i].ok()) {
      return base::Fail(c.StoreFailure("ExistsMany", "db.MultiGet", statuses[i]));
    }
    // Results arrive in sorted order and order[i] leads back to the caller's position. A key given
    // twice gets its answer at both positions. Any status other than found or not found fails the
    // whole call, so an unread key never passes for a missing one.
    found[order[i]] = true;
  }
  return found;
}

// Works in three steps: all puts go into one batch in key order, then touched is built with a view
// of each value the cache needs, then both go to WriteTouching. The batch, plain and values must
// stay unchanged until that call returns, since touched only points into them.
base::Status CelerantEngine::PutMany(const base::ContextPtr& ctx, const std::vector<PiecePut>& puts) {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable("PutMany", ctx));
  if (puts.empty()) return base::Ok();
  // The store takes keys fastest in its own order (each insert starts its search where the last
  // one ended): the batch holds the puts sorted, a key given twice in its given order.
  std::vector<std::string_view> put_keys(puts.size());
  for (size_t i = 0; i < puts.size(); ++i) put_keys[i] = puts[i].key;
  const std::vector<uint32_t> order = ByteOrder(put_keys);
  // An estimate that spares the batch from growing step by step. One put with a 5-byte key and
  // pieces of 10, 20 and 0 bytes gives 16 + 5 + 30 + 12 = 63. Sealed values may need more, and the
  // batch then grows by itself.
  size_t bytes = 16;
  for (const auto& p : puts) bytes += p.key.size() + p.value[0].size() + p.value[1].size() + p.value[2].size() + 12;
  rocksdb::WriteBatch batch(bytes);
  ValueCache* cache = c.plain_cache();
  size_t refills = 0;  // puts whose keys the cache must be brought up to date for
  if (cache) {
    // Stays 0 without a cache or when every put is marked absent; both branches below then skip
    // the work for the cache.
    for (const auto& p : puts) refills += p.absent ? 0 : 1;
  }
  std::vector<ValueCache::Touch> touched;
  std::vector<std::string> plain;  // an encrypting engine's plaintexts, for its cache
  std::vector<std::string_view> values;
  touched.reserve(refills);
  if (c.encrypted()) {
    plain.reserve(refills);
    std::string joined;
    for (const uint32_t i : order) {
      const PiecePut& p = puts[i];
      // A plaintext the cache will need gets its own string in plain. Any other is joined in one
      // reused buffer, since it is not needed after its encryption.
      std::string& v = refills > 0 && !p.absent ? plain.emplace_back() : joined;
      v.clear();
      v.reserve(p.value[0].size() + p.value[1].size() + p.value[2].size());
      for (std::string_view piece : p.value) v += piece;
      auto sealed = c.cipher->Encrypt(v);
      if (!sealed) {
        c.LogError("PutMany", "encrypt", sealed.error());
        return base::Fail(sealed.error());
      }
      if (const rocksdb::Status s = batch.Put(S(p.key), S(*sealed)); !s.ok()) return base::Fail(StoreError(s));
    }
    // The views are taken only now that plain is complete, and values does not change afterwards,
    // so the pointers to its elements stay valid.
    values.assign(plain.begin(), plain.end());
    // Counts only the puts kept in plain. With order {2, 0, 1} and puts[0] absent, plain holds the
    // values of puts 2 and 1, so k = 0 takes values[0] and k = 2 takes values[1].
    size_t next = 0;
    for (size_t k = 0; refills > 0 && k < order.size(); ++k) {
      const PiecePut& p = puts[order[k]];
      if (!p.absent) touched.push_back({p.key, &values[next++]});
    }
  } else {
    for (const uint32_t i : order) {
      const PiecePut& p = puts[i];
      const rocksdb::Slice key = S(p.key);
      // The batch joins the three pieces while copying them in, so no joined string is built
      // first.
      const rocksdb::Slice pieces[3] = {S(p.value[0]), S(p.value[1]), S(p.value[2])};
      if (const rocksdb::Status s = batch.Put(rocksdb::SliceParts(&key, 1), rocksdb::SliceParts(pieces, 3)); !s.ok())
        return base::Fail(StoreError(s));
    }
    if (refills > 0) {
      // The values as the batch holds them: the one copy the cache refill reads from.
      struct Collect final : rocksdb::WriteBatch::Handler {
        const std::vector<PiecePut>* puts;
        const std::vector<uint32_t>* order;
        size_t next = 0;
        std::vector<ValueCache::Touch>* touched;
        std::vector<std::string_view>* values;
        rocksdb::Status PutCF(uint32_t, const rocksdb::Slice& k, const rocksdb::Slice& v) override {
          // The loop above added exactly one record per entry of order, so the nth record seen
          // belongs to puts[order[n]]. The counter has to advance for absent puts as well, or each
          // later record would be matched with the wrong put.
          if ((*puts)[(*order)[next++]].absent) return rocksdb::Status::OK();
          values->emplace_back(v.data(), v.size());
          touched->push_back({std::string_view(k.data(), k.size()), &values->back()});
          return rocksdb::Status::OK();
        }
      } collect;
      // Collect stores pointers to elements of values. Without this reservation a growing vector
      // would move them and leave the earlier pointers dangling.
      values.reserve(refills);
      collect.puts = &puts;
      collect.order = &order;
      collect.touched = &touched;
      collect.values = &values;
      // The views point into the batch's own buffer, which may move whenever a record is added.
      // That is why they are collected in a second pass, after the last Put.
      if (const rocksdb::Status s = batch.Iterate(&collect); !s.ok()) return base::Fail(StoreError(s));
    }
  }
  if (auto st = c.WriteTouching(&batch, touched); !st) {
    c.LogError("PutMany", "db.Write", st.error());
    return st;
  }
  return base::Ok();
}

// Deletes in several batches, each atomic by itself but not the range as a whole: after a failure,
// batches already committed stay deleted and the caller gets the error. The exclusive lock keeps
// other engine calls out until the end.
base::Result<int64_t> CelerantEngine::DeleteRange(const base::ContextPtr& ctx, std::string_view lower,
                                                  std::string_view upper) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (!c.open()) return base::Fail(ErrEngineClosed);
  auto ctx_check = [&]() -> base::Error {
    base::Error e = ContextError(ctx);
    if (!e.ok()) c.LogError("DeleteRange", "ctx.Err", e);
    return e;
  };
  if (auto e = ctx_check(); !e.ok()) return base::Fail(e);
  if (!lower.empty() && lower == upper) return 0;
  if (EmptyWindow(lower, upper)) return 0;

  // RocksDB keeps pointers to the bound slices, and these point at the strings. All of them are
  // declared before the iterator, so they outlive it.
  const std::string lo(lower), hi(upper);
  const rocksdb::Slice lo_s(lo), hi_s(hi);
  rocksdb::ReadOptions ro;
  if (!lo.empty()) ro.iterate_lower_bound = &lo_s;
  if (!hi.empty()) ro.iterate_upper_bound = &hi_s;
  std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(ro));
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure("DeleteRange", "db.NewIter", it->status()));
  }
  // Read once, so one call keeps one batch size. With 1000, a range of 2500 keys is committed as
  // 1000, 1000 and 500; zero or a negative number commits after each key.
  const int threshold = c.batch_auto_commit.load();
  ValueCache* cache = c.plain_cache();
  rocksdb::WriteBatch batch;
  std::vector<std::string> pending;
  int64_t count = 0;
  auto commit = [&]() -> base::Status {
    RETURN_IF_ERROR(c.Writable("DeleteRange", batch.GetDataSize()));
    const rocksdb::Status s = c.ResumingWrite("DeleteRange", [&] { return c.db->Write(c.wopt, &batch); });
    // The batch is emptied whether or not the write succeeded. Cache entries are dropped only
    // after a success, as the keys are still stored otherwise.
    batch.Clear();
    if (!s.ok()) {
      return base::Fail(c.StoreFailure("DeleteRange", "batch.Commit", s));
    }
    if (cache) {
      for (const auto& k : pending) cache->Invalidate(k);
    }
    pending.clear();
    return base::Ok();
  };
  // The iterator keeps the view it had when it was made, so the batches committed during the loop
  // do not disturb its position.
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (auto e = ContextError(ctx); !e.ok()) return base::Fail(e);
    const rocksdb::Slice k = it->key();
    if (const rocksdb::Status s = batch.Delete(k); !s.ok()) {
      return base::Fail(c.StoreFailure("DeleteRange", "batch.Delete", s));
    }
    pending.emplace_back(k.data(), k.size());
    ++count;
    if (static_cast<int64_t>(pending.size()) >= threshold) {
      if (auto e = ctx_check(); !e.ok()) return base::Fail(e);
      RETURN_IF_ERROR(commit());
    }
  }
  // A read failure also makes Valid answer false. Without this check a range deleted only in part
  // would be reported as done; the keys still pending are not committed.
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure("DeleteRange", "iter.Error", it->status()));
  }
  if (auto e = ctx_check(); !e.ok()) return base::Fail(e);
  if (!pending.empty()) RETURN_IF_ERROR(commit());
  return count;
}

base::Status CelerantEngine::Iterate(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper,
                                     const IterateFn& fn) {
  return Walk("Iterate", ctx, lower, upper, false, &fn, nullptr);
}

base::Status CelerantEngine::IterateReverse(const base::ContextPtr& ctx, std::string_view upper,
                                            std::string_view lower, const IterateFn& fn) {
  return Walk("IterateReverse", ctx, lower, upper, true, &fn, nullptr);
}

base::Status CelerantEngine::IterateKeys(const base::ContextPtr& ctx, std::string_view first, std::string_view second,
                                         bool reverse, const KeyIterateFn& fn) {
  // In reverse the first bound is the upper one, so the two are swapped for Walk. IterateKeys with
  // m, c and reverse set goes down over [c, m).
  if (reverse) return Walk("IterateKeys", ctx, second, first, true, nullptr, &fn);
  return Walk("IterateKeys", ctx, first, second, false, nullptr, &fn);
}

namespace {

// The iterator of one walk over [lower, upper): taken from the core's pool when it has one,
// and given back by Keep (a walk that failed drops it). Lives under the core's shared lock, so
// the pool is not cleared for closing meanwhile.
class PooledWalkIterator {
 public:
  PooledWalkIterator(Core& c, std::string_view lower, std::string_view upper) : core_(c) {
    SkipPerfCounters();
    if (c.iter_pool) {
      pooled_ = c.iter_pool->Take(c.db.get(), lower, upper);
      return;
    }
    lo_ = rocksdb::Slice(lower.data(), lower.size());
    hi_ = rocksdb::Slice(upper.data(), upper.size());
    rocksdb::ReadOptions ro;
    // The iterator keeps the addresses of lo_ and hi_, so they are members and the class cannot be
    // copied. The slices in turn point at the caller's bytes, which must outlive this object.
    if (!lower.empty()) ro.iterate_lower_bound = &lo_;
    if (!upper.empty()) ro.iterate_upper_bound = &hi_;
    own_.reset(c.db->NewIterator(ro));
  }
  PooledWalkIterator(const PooledWalkIterator&) = delete;
  PooledWalkIterator& operator=(const PooledWalkIterator&) = delete;

  rocksdb::Iterator* it() const { return pooled_ ? pooled_->it.get() : own_.get(); }
  // After Keep the pooled entry is gone and it() no longer returns it, so the iterator must not be
  // used again.
  void Keep() {
    if (pooled_) core_.iter_pool->Return(std::move(pooled_));
  }

 private:
  Core& core_;
  std::unique_ptr<internal::IteratorPool::Entry> pooled_;
  rocksdb::Slice lo_, hi_;
  std::unique_ptr<rocksdb::Iterator> own_;
};

// One walk over [lower, upper) under the core's shared lock: visit(it) sees each position of
// the store's iterator and returns whether to go on, or a failure it has logged. A walk that
// visit ends or that reaches the end gives its iterator back to the pool.
template <class Visit>
base::Status WalkWindow(Core& c, std::string_view fn, const base::ContextPtr& ctx, std::string_view lower,
                        std::string_view upper, bool reverse, Visit&& visit) {
  // Held for the whole walk, callbacks included, so Close and DeleteRange wait for it to end. It
  // is declared before the walker, so the iterator is returned or destroyed while the lock is
  // still held.
  std::shared_lock lock(c.mu);
  RETURN_IF_ERROR(c.Usable(fn, ctx));
  if (EmptyWindow(lower, upper)) return base::Ok();
  // A short walk costs little more than making its iterator: a pooled one, refreshed to the
  // latest state, is reused and goes back to the pool when the walk ends without a failure.
  PooledWalkIterator walker(c, lower, upper);
  rocksdb::Iterator* it = walker.it();
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure(fn, "db.NewIter", it->status()));
  }
  uint64_t n = 0;
  for (reverse ? it->SeekToLast() : it->SeekToFirst(); it->Valid(); reverse ? it->Prev() : it->Next()) {
    // Usable has already looked at the context once; after that it is checked at positions 100,
    // 200 and so on, before that position is visited. A walk of 99 keys does not look again.
    if (++n % 100 == 0) {
      if (auto e = ContextError(ctx); !e.ok()) {
        c.LogError(fn, "ctx.Err", e);
        return base::Fail(e);
      }
    }
    base::Result<bool> go = visit(*it);
    if (!go) return base::Fail(go.error());
    if (!*go) {
      walker.Keep();
      return base::Ok();
    }
  }
  // A store failure must not pass for the end of the window.
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure(fn, "iter.Error", it->status()));
  }
  walker.Keep();
  return base::Ok();
}

}  // namespace

base::Status CelerantEngine::Walk(std::string_view fn, const base::ContextPtr& ctx, std::string_view lower,
                                  std::string_view upper, bool reverse, const IterateFn* with_values,
                                  const KeyIterateFn* keys_only) {
  Core& c = *core_;
  std::string plain;  // decrypted value of the current key
  return WalkWindow(c, fn, ctx, lower, upper, reverse, [&](rocksdb::Iterator& it) -> base::Result<bool> {
    const rocksdb::Slice k = it.key();
    // WalkWindow passes on a visitor's failure without logging it, so the callback's error is
    // logged here.
    auto called = [&](base::Result<bool> go) -> base::Result<bool> {
      if (!go) c.LogError(fn, "callback", go.error());
      return go;
    };
    // A key-only walk leaves before the value is fetched, so it neither reads nor decrypts values.
    if (keys_only != nullptr) return called((*keys_only)({k.data(), k.size()}));
    const rocksdb::Slice v = it.value();
    std::string_view value(v.data(), v.size());
    if (c.encrypted()) {
      // Decrypted directly: the decrypted-value cache mirrors the latest commit, not this walk's view.
      if (auto r = c.cipher->Open(value, plain); !r) {
        c.LogError(fn, "decrypt", r.error());
        return base::Fail(r.error());
      }
      value = plain;
    }
    return called((*with_values)({k.data(), k.size()}, value));
  });
}

base::Status CelerantEngine::AppendKeySuffixes(const base::ContextPtr& ctx, std::string_view first,
                                               std::string_view second, bool reverse, size_t skip,
                                               size_t limit, std::vector<std::string>& out) {
  std::string_view lower = reverse ? second : first, upper = reverse ? first : second;
  const size_t want = limit == 0 ? SIZE_MAX : limit;
  size_t taken = 0;
  return WalkWindow(*core_, "AppendKeySuffixes", ctx, lower, upper, reverse,
                    [&](rocksdb::Iterator& it) -> base::Result<bool> {
                      const rocksdb::Slice k = it.key();
                      // Keys of at most skip bytes have no suffix and do not count towards the
                      // limit. With skip 5 and limit 2, the keys user/, user/a and user/b add a
                      // and b, and the walk stops there. Entries already in out are kept.
                      if (k.size() > skip) {
                        out.emplace_back(k.data() + skip, k.size() - skip);
                        ++taken;
                      }
                      return taken < want;
                    });
}

base::Result<std::unique_ptr<ostrel::StoreSnapshot>> CelerantEngine::Snapshot() {
  std::shared_lock lock(core_->mu);
  if (!core_->open()) return base::Fail(ErrEngineClosed);
  const rocksdb::Snapshot* snap = core_->db->GetSnapshot();
  if (snap == nullptr) return base::Fail(ErrEngineClosed);
  auto state = std::make_shared<internal::SnapshotState>(core_, snap);
  // Registered while the shared lock is held, so Close, which first needs the lock exclusively,
  // finds this snapshot when it detaches the handles.
  core_->Register(state);
  return std::unique_ptr<ostrel::StoreSnapshot>(new CelerantSnapshot(std::move(state)));
}

base::Result<std::unique_ptr<ostrel::StoreIterator>> CelerantEngine::GetRawIterator(std::string_view lower,
                                                                          std::string_view upper) {
  std::shared_lock lock(core_->mu);
  if (!core_->open()) return base::Fail(ErrEngineClosed);
  // The iterator lives on after this call, so its state gets its own copies of the bounds. For an
  // empty window the caller still gets an iterator, but its state is neither opened nor
  // registered.
  auto state = std::make_shared<internal::IteratorState>(core_, std::string(lower), std::string(upper));
  if (!EmptyWindow(lower, upper)) {
    state->Open(nullptr);
    if (auto st = state->status(); !st) {
      core_->LogError("GetRawIterator", "db.NewIter", st.error());
      return base::Fail(st.error());
    }
    core_->Register(state);
  }
  return std::unique_ptr<ostrel::StoreIterator>(new CelerantIterator(std::move(state)));
}

base::Status CelerantEngine::Compact() {
  std::shared_lock lock(core_->mu);
  if (!core_->open()) return base::Fail(ErrEngineClosed);
  rocksdb::CompactRangeOptions o;
  // Lets RocksDB's automatic compactions run alongside this one. The shared lock is held until the
  // compaction ends, so Close waits for it.
  o.exclusive_manual_compaction = false;
  const std::string begin, end("\xff", 1);
  const rocksdb::Slice b(begin), e(end);
  const rocksdb::Status s = core_->db->CompactRange(o, &b, &e);
  if (!s.ok()) return base::Fail(StoreError(s));
  return base::Ok();
}

base::Result<EngineStats> CelerantEngine::Stats() {
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  if (!c.open()) return base::Fail(ErrEngineClosed);
  EngineStats st;
  st.DiskSize = DirectorySize(c.path);
  std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(rocksdb::ReadOptions()));
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure("Stats", "db.NewIter", it->status()));
  }
  // The count is exact and comes from walking every key, so the cost of this call grows with the
  // store.
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++st.DocumentCount;
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure("Stats", "iter.Error", it->status()));
  }
  // Starts at 0, so the status reads idle if the property cannot be fetched.
  uint64_t running = 0;
  c.db->GetIntProperty(rocksdb::DB::Properties::kNumRunningCompactions, &running);
  st.CompactionStatus = running > 0 ? "in progress" : "idle";
  return st;
}

// Runs in two exclusive holds of the lock with the detaching between them. The first flushes and
// sets closing; the second stops the upkeep and empties the iterator pool before closing the
// database, because RocksDB iterators must be gone before their database is.
base::Status CelerantEngine::Close() {
  Core& c = *core_;
  base::Error flush_error;
  {
    std::unique_lock lock(c.mu);
    if (!c.open()) return base::Fail(ErrEngineClosed);
    if (!c.read_only) {
      rocksdb::FlushOptions fo;
      fo.wait = true;
      // A failed flush (the disk is full or gone) still closes the store: what was not
      // flushed is in its log, and a store left open would outlive what it uses.
      if (const rocksdb::Status s = c.db->Flush(fo); !s.ok()) {
        flush_error = StoreError(s);
        c.LogError("Close", "db.Flush", flush_error);
      }
    }
    c.closing = true;
  }
  // Nothing handed out may reach the store once it is closed. Detached without the engine's
  // lock: a batch walk in progress may be calling the engine from its callback.
  c.DetachAll();
  std::unique_lock lock(c.mu);
  c.upkeep.Stop();
  if (c.iter_pool) c.iter_pool->Clear();
  const rocksdb::Status s = c.db->Close();
  // Even a failed close leaves the handle unusable: later calls answer ErrEngineClosed.
  c.db.reset();
  if (c.value_cache) c.value_cache->Clear();
  c.decrypted_cache->Clear();
  if (c.cipher) c.cipher->encrypted_cache().Clear();
  if (!s.ok()) {
    return base::Fail(c.StoreFailure("Close", "db.Close", s));
  }
  c.LogTrace("Close", "", "Storage engine closed");
  // Only a log that Open created itself is closed; a logger passed in the options remains the
  // caller's.
  if (c.log_auto_created) c.log->Close();
  // A flush failure is reported only now, with the store already closed. If the close itself
  // failed, that error was returned above instead.
  if (!flush_error.ok()) return base::Fail(flush_error);
  return base::Ok();
}

}  // namespace ostrel::engine
