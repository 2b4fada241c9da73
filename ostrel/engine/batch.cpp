/*
 * Stages puts and deletes in memory and writes them to the store as one batch, while reads through
 * the batch see the staged operations on top of the committed data. The operations sit in a plain
 * write batch until a read needs them by key; they are then replayed into an indexed batch that
 * takes over. Two collections beside it record which keys are staged as written or deleted, and
 * they answer many reads without an index. One mutex covers all of this, and the public writer at
 * the end only forwards to the shared state.
 */
#include "ostrel/engine/batch.h"

#include <utility>
#include <vector>

#include "ostrel/engine/batch_state.h"
#include "ostrel/errors.h"

namespace ostrel::engine {
namespace internal {
namespace {

// Makes a view, not a copy, so the bytes must outlive the use of the slice.
rocksdb::Slice S(std::string_view v) { return {v.data(), v.size()}; }

}  // namespace

BatchState::BatchState(std::shared_ptr<Core> core, int auto_commit) : core_(std::move(core)), auto_commit_(auto_commit) {
  StartBatch();
}

void BatchState::StartBatch() {
  ops_ = std::make_unique<rocksdb::WriteBatch>();
  index_.reset();
  deleted_.clear();
  added_.clear();
}

// Leaves neither a plain nor an indexed batch, unlike StartBatch, which sets up a new one.
void BatchState::Finish() {
  ops_.reset();
  index_.reset();
  deleted_.clear();
  added_.clear();
}

// The detached_ mark keeps a later Rollback from starting a new batch.
void BatchState::Detach() {
  std::lock_guard lock(mu_);
  Finish();
  detached_ = true;
}

// mu_ is let go before Unregister, so this thread never waits inside the core with the batch's
// mutex held.
void BatchState::Release() {
  {
    std::lock_guard lock(mu_);
    Finish();
  }
  core_->Unregister(this);
}

// Expects mu_ to be held. An error kept from a failed automatic commit comes first, and as nothing
// here resets it, the later operations that pass through this check fail with it too. A finished
// batch answers ErrEngineClosed, even when it ended through its own Commit.
base::Status BatchState::CheckUsable(std::string_view fn) {
  if (!err_.ok()) {
    core_->LogError(fn, "batch.error", err_);
    return base::Fail(err_);
  }
  if (finished()) return base::Fail(ErrEngineClosed);
  return base::Ok();
}

// Switches from the plain to the indexed batch at the first read that needs it, so batches that
// are only written never pay for an index. The operations are replayed in their original order,
// which lets the latest one for a key win.
base::Status BatchState::BuildIndex(std::string_view fn) {
  if (index_) return base::Ok();
  // overwrite_key: reads and walks see each key's latest staged operation only.
  auto index = std::make_unique<rocksdb::WriteBatchWithIndex>(rocksdb::BytewiseComparator(), 0, true);
  struct Replay final : rocksdb::WriteBatch::Handler {
    rocksdb::WriteBatchWithIndex* to;
    rocksdb::Status PutCF(uint32_t cf, const rocksdb::Slice& k, const rocksdb::Slice& v) override {
      return cf == 0 ? to->Put(k, v) : rocksdb::Status::InvalidArgument("column family in an engine batch");
    }
    rocksdb::Status DeleteCF(uint32_t cf, const rocksdb::Slice& k) override {
      return cf == 0 ? to->Delete(k) : rocksdb::Status::InvalidArgument("column family in an engine batch");
    }
  } replay;
  replay.to = index.get();
  if (const rocksdb::Status s = ops_->Iterate(&replay); !s.ok()) {
    return base::Fail(core_->StoreFailure(fn, "batch.Index", s));
  }
  // The plain batch is dropped only after a complete replay, so a failure above loses no staged
  // operation.
  index_ = std::move(index);
  ops_.reset();
  return base::Ok();
}

base::Status BatchState::CheckContext(std::string_view fn, const base::ContextPtr& ctx) {
  if (auto e = ContextError(ctx); !e.ok()) {
    core_->LogError(fn, "ctx.Err", e);
    return base::Fail(e);
  }
  return base::Ok();
}

// Stages first and updates the tracking after that, so a failed encryption or store error leaves
// deleted_ and added_ unchanged. A key is in at most one of the two: putting a deleted key moves
// it from deleted_ to added_, and Delete does the reverse.
base::Status BatchState::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(CheckUsable("bw.Put"));
  // Owns the encrypted bytes that the slice points at, so it has to live until they are staged.
  std::string sealed;
  rocksdb::Slice stored = S(value);
  if (core_->encrypted()) {
    auto r = core_->cipher->Encrypt(value);
    if (!r) {
      core_->LogError("bw.Put", "encrypt", r.error());
      return base::Fail(r.error());
    }
    sealed = std::move(*r);
    stored = S(sealed);
  }
  if (const rocksdb::Status s = index_ ? index_->Put(S(key), stored) : ops_->Put(S(key), stored); !s.ok()) {
    return base::Fail(core_->StoreFailure("bw.Put", "batch.Set", s));
  }
  if (!deleted_.empty()) {
    if (auto it = deleted_.find(key); it != deleted_.end()) deleted_.erase(it);
  }
  auto it = added_.find(key);
  if (it == added_.end()) it = added_.emplace(std::string(key), std::nullopt).first;
  // On an encrypted engine the plaintext is kept whatever its size, because Get and Walk answer
  // from it instead of decrypting. Otherwise it is kept only for the value cache and below its
  // limit: with a limit of 1024, a value of 1023 bytes is kept and one of 1024 is not.
  if (core_->encrypted() || (core_->plain_cache() && value.size() < core_->cached_val_max)) {
    it->second.emplace(value);
  } else {
    it->second.reset();  // an earlier, smaller value of the key must not be cached
  }
  return AutoCommit("bw.Put");
}

// The deletion is staged without asking whether the key exists, since the committed store may hold
// it.
base::Status BatchState::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(CheckUsable("bw.Delete"));
  if (const rocksdb::Status s = index_ ? index_->Delete(S(key)) : ops_->Delete(S(key)); !s.ok()) {
    return base::Fail(core_->StoreFailure("bw.Delete", "batch.Delete", s));
  }
  deleted_.emplace(key);
  if (auto it = added_.find(key); it != added_.end()) added_.erase(it);
  return AutoCommit("bw.Delete");
}

// Runs after the operation has been staged, so with auto_commit_ = 8 the eighth one triggers the
// write. Zero or a negative number turns this off. A failure is remembered in err_ and no new
// batch is started.
base::Status BatchState::AutoCommit(std::string_view fn) {
  if (auto_commit_ <= 0 || Ops()->Count() < static_cast<uint32_t>(auto_commit_)) return base::Ok();
  if (auto st = WriteAndSync(); !st) {
    core_->LogError(fn, "batch.Commit", st.error());
    err_ = st.error();
    return st;
  }
  StartBatch();
  return base::Ok();
}

// The cached values are views into added_, so the callers may clear it only after this returns.
// The list of touched keys stays empty when the plain cache is not in use.
base::Status BatchState::WriteAndSync() {
  // value: the plaintext to cache, absent for deleted keys and values not kept.
  std::vector<ValueCache::Touch> touched;
  std::vector<std::string_view> values;  // what the touches' values point at (reserved: never moves)
  if (core_->plain_cache()) {
    touched.reserve(added_.size() + deleted_.size());
    values.reserve(added_.size());
    for (auto& [k, v] : added_) {
      ValueCache::Touch t{k};
      if (v) t.value = &values.emplace_back(*v);
      touched.push_back(t);
    }
    for (const auto& k : deleted_) touched.push_back({k});
  }
  return core_->WriteTouching(Ops(), touched);
}

// Looks at the staged operations before the store: a deleted key is not found, a kept plaintext is
// returned directly, and a key whose value was not kept is read from the index. That last case
// arises only without encryption, so the bytes found there need no decrypting.
base::Result<std::string> BatchState::Get(const base::ContextPtr& ctx, std::string_view key) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(CheckUsable("bw.Get"));
  RETURN_IF_ERROR(CheckContext("bw.Get", ctx));
  if (deleted_.contains(key)) return base::Fail(ErrNotFound);
  if (auto it = added_.find(key); it != added_.end()) {
    if (it->second) return *it->second;
    RETURN_IF_ERROR(BuildIndex("bw.Get"));
    std::string value;
    const rocksdb::Status s = index_->GetFromBatch(rocksdb::DBOptions(), S(key), &value);
    if (s.ok()) return value;
    if (!s.IsNotFound()) {
      return base::Fail(core_->StoreFailure("bw.Get", "batch.Get", s));
    }
  }
  return core_->ReadCommitted("bw.Get", "db.Get", key);
}

base::Result<bool> BatchState::Exists(const base::ContextPtr& ctx, std::string_view key) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(CheckUsable("bw.Exists"));
  RETURN_IF_ERROR(CheckContext("bw.Exists", ctx));
  if (deleted_.contains(key)) return false;
  // The key alone decides here, so no index is built even when the value was not kept.
  if (added_.contains(key)) return true;
  return core_->ExistsCommitted("bw.Exists", "db.ExistingValue", key);
}

// Visits keys from lower up to but excluding upper, in either direction, with an empty bound
// meaning an open side. mu_ stays held throughout, callbacks included, so other threads' calls on
// this batch wait until the walk ends.
base::Status BatchState::Walk(const base::ContextPtr& ctx, std::string_view lower, std::string_view upper, bool reverse,
                              const IterateFn& fn) {
  constexpr std::string_view kFn = "bw.Iterate";
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(CheckUsable(kFn));
  RETURN_IF_ERROR(CheckContext(kFn, ctx));
  if (EmptyWindow(lower, upper)) return base::Ok();
  RETURN_IF_ERROR(BuildIndex(kFn));
  // The read options keep pointers to these slices, so they are declared before the iterator and
  // outlive it.
  const rocksdb::Slice lo(lower.data(), lower.size()), hi(upper.data(), upper.size());
  rocksdb::ReadOptions ro;
  if (!lower.empty()) ro.iterate_lower_bound = &lo;
  if (!upper.empty()) ro.iterate_upper_bound = &hi;
  // The merged iterator takes ownership of the store iterator passed to it and lays the staged
  // operations over it.
  std::unique_ptr<rocksdb::Iterator> it(
      index_->NewIteratorWithBase(core_->db->DefaultColumnFamily(), core_->db->NewIterator(ro), &ro));
  if (!it->status().ok()) {
    return base::Fail(core_->StoreFailure(kFn, "batch.NewIter", it->status()));
  }
  // The merged iterator honours the bounds for stored keys only: keys staged in the batch
  // outside the window still show up, so the window is enforced here in both directions.
  if (reverse) {
    if (upper.empty()) {
      it->SeekToLast();
    } else {
      // SeekForPrev may land on the bound itself, which is excluded. With upper "e" and a staged
      // "e" it stops there, and the loop below steps back to the key before it.
      it->SeekForPrev(hi);
      while (it->Valid() && it->key().compare(hi) >= 0) it->Prev();
    }
  } else if (lower.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(lo);
  }
  std::string plain;
  uint64_t n = 0;
  for (; it->Valid(); reverse ? it->Prev() : it->Next()) {
    const rocksdb::Slice k = it->key();
    if (reverse ? (!lower.empty() && k.compare(lo) < 0) : (!upper.empty() && k.compare(hi) >= 0)) break;
    // The context is looked at on every 100th entry, so a cancelled walk may still deliver up to
    // 99 more.
    if (++n % 100 == 0) RETURN_IF_ERROR(CheckContext(kFn, ctx));
    const std::string_view key(k.data(), k.size());
    if (!deleted_.empty() && deleted_.contains(key)) continue;
    const rocksdb::Slice v = it->value();
    std::string_view value(v.data(), v.size());
    if (core_->encrypted()) {
      if (auto o = added_.find(key); o != added_.end() && o->second) {
        value = *o->second;
      } else {
        // A stored value, decrypted directly: the decrypted-value cache mirrors the latest
        // commit, not this walk's view of the store.
        if (auto r = core_->cipher->Open(value, plain); !r) {
          core_->LogError(kFn, "decrypt", r.error());
          return base::Fail(r.error());
        }
        // The buffer is reused for the next entry, so the callback's view of the value is good
        // only during the call.
        value = plain;
      }
    }
    auto go = fn(key, value);
    if (!go) {
      core_->LogError(kFn, "callback", go.error());
      return base::Fail(go.error());
    }
    // A false answer from the callback ends the walk early and counts as success.
    if (!*go) return base::Ok();
  }
  if (!it->status().ok()) {
    return base::Fail(core_->StoreFailure(kFn, "iter.Error", it->status()));
  }
  return base::Ok();
}

// Ends the batch whether or not the write succeeds, so a failed commit cannot be repeated on the
// same batch. An empty batch finishes without touching the store.
base::Status BatchState::Commit(const base::ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(CheckUsable("bw.Commit"));
  RETURN_IF_ERROR(CheckContext("bw.Commit", ctx));
  if (Ops()->Count() == 0) {
    Finish();
    return base::Ok();
  }
  auto st = WriteAndSync();
  // Comes after the write because the staged operations and the values to cache are still in use
  // until then.
  Finish();
  if (!st) {
    core_->LogError("bw.Commit", "batch.Commit", st.error());
    return st;
  }
  return base::Ok();
}

// Drops only what is still staged; portions already committed automatically stay in the store.
// With automatic commits the writer goes on with a new batch, otherwise it is finished. Calling
// this on a finished batch does nothing and succeeds.
base::Status BatchState::Rollback() {
  std::lock_guard lock(mu_);
  if (finished()) return base::Ok();
  Finish();
  if (auto_commit_ > 0 && !detached_) StartBatch();
  return base::Ok();
}

}  // namespace internal

CelerantBatchWriter::CelerantBatchWriter(std::shared_ptr<internal::BatchState> state) : state_(std::move(state)) {}
// Destroying a writer without Commit discards its staged operations.
CelerantBatchWriter::~CelerantBatchWriter() { state_->Release(); }
base::Status CelerantBatchWriter::Put(std::string_view key, std::string_view value) { return state_->Put(key, value); }
base::Status CelerantBatchWriter::Delete(std::string_view key) { return state_->Delete(key); }
base::Result<std::string> CelerantBatchWriter::Get(const base::ContextPtr& ctx, std::string_view key) {
  return state_->Get(ctx, key);
}
base::Result<bool> CelerantBatchWriter::Exists(const base::ContextPtr& ctx, std::string_view key) {
  return state_->Exists(ctx, key);
}
// The order of two non-empty bounds gives the direction: ("b", "e") walks up from "b", while ("e",
// "b") walks the same window down, still leaving out "e".
base::Status CelerantBatchWriter::Iterate(const base::ContextPtr& ctx, std::string_view bound1, std::string_view bound2,
                                          const IterateFn& fn) {
  // An empty bound is an open side, never the smaller bound: ("e", "") walks up from "e".
  if (!bound1.empty() && !bound2.empty() && bound1 > bound2) return state_->Walk(ctx, bound2, bound1, true, fn);
  return state_->Walk(ctx, bound1, bound2, false, fn);
}
base::Status CelerantBatchWriter::IterateReverse(const base::ContextPtr& ctx, std::string_view upper,
                                                 std::string_view lower, const IterateFn& fn) {
  return state_->Walk(ctx, lower, upper, true, fn);
}
base::Status CelerantBatchWriter::Commit(const base::ContextPtr& ctx) { return state_->Commit(ctx); }
base::Status CelerantBatchWriter::Rollback() { return state_->Rollback(); }

base::Result<std::shared_ptr<CelerantBatchWriter>> CelerantEngine::NewBatch(int autoCommit) {
  // The shared lock spans both the open check and the registration, so an exclusive holder such as
  // Restore cannot come between them.
  std::shared_lock lock(core_->mu);
  if (!core_->open()) return base::Fail(ErrEngineClosed);
  auto state = std::make_shared<internal::BatchState>(core_, autoCommit);
  core_->Register(state);
  return std::shared_ptr<CelerantBatchWriter>(new CelerantBatchWriter(std::move(state)));
}

base::Result<ostrel::EngineBatchPtr> CelerantEngine::EngineBatch(int autoCommit) {
  ASSIGN_OR_RETURN(auto batch, NewBatch(autoCommit));
  return ostrel::EngineBatchPtr(std::move(batch));
}

}  // namespace ostrel::engine
