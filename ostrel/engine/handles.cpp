/*
 * Gives callers iterators and point-in-time snapshots over a RocksDB store, in handles that stay
 * valid objects after the engine closes. The public classes at the end forward each call to a
 * shared state object, which locks its own mutex before touching RocksDB. A state loses its
 * RocksDB object either through Close, from the user, or through Detach, when the engine closes;
 * later calls find the null pointer or the flag and return an empty or error result. An iterator
 * must be positioned by a seek before it yields keys.
 */
#include "ostrel/engine/handles.h"

#include "ostrel/engine/handle_states.h"
#include "ostrel/errors.h"

namespace ostrel::engine {
namespace internal {

// The slices are built from the members, after the moves, because RocksDB keeps pointers to them
// for as long as the iterator lives.
IteratorState::IteratorState(std::shared_ptr<Core> core, std::string lower, std::string upper)
    : core_(std::move(core)), lower_(std::move(lower)), upper_(std::move(upper)) {
  lower_slice_ = rocksdb::Slice(lower_);
  upper_slice_ = rocksdb::Slice(upper_);
}

IteratorState::~IteratorState() {
  // Not back to the pool: the engine may be closing meanwhile, with this state already out of
  // its list of handles to detach.
  std::lock_guard lock(mu_);
  ReleaseLocked(false);
}

void IteratorState::ReleaseLocked(bool reuse) {
  // Cleared first, since it only aliases the iterator owned by own_ or pooled_.
  it_ = nullptr;
  own_.reset();
  if (pooled_ && reuse && core_->iter_pool) core_->iter_pool->Return(std::move(pooled_));
  pooled_.reset();
}

void IteratorState::Open(const rocksdb::Snapshot* snapshot) {
  std::lock_guard lock(mu_);
  SkipPerfCounters();
  if (snapshot == nullptr && core_->iter_pool) {
    pooled_ = core_->iter_pool->Take(core_->db.get(), lower_, upper_);
    // positioned_ stays false here: a reused iterator may still be Valid on a key from its
    // previous use, and must not show it before the first seek.
    it_ = pooled_->it.get();
    return;
  }
  rocksdb::ReadOptions ro;
  ro.snapshot = snapshot;
  // An empty bound leaves that side open. Otherwise the lower bound is inclusive and the upper
  // exclusive.
  if (!lower_.empty()) ro.iterate_lower_bound = &lower_slice_;
  if (!upper_.empty()) ro.iterate_upper_bound = &upper_slice_;
  own_.reset(core_->db->NewIterator(ro));
  it_ = own_.get();
  // A fresh RocksDB iterator reports itself invalid until a seek, so it needs no extra guard.
  positioned_ = true;
}

void IteratorState::Detach() {
  std::lock_guard lock(mu_);
  ReleaseLocked(false);
  detached_ = true;
}

void IteratorState::Close() {
  {
    std::lock_guard lock(mu_);
    // Back to the pool only while the engine is open: a detached state has no iterator left.
    ReleaseLocked(!detached_);
    closed_ = true;
  }
  // Called after the block has dropped mu_, so the core never waits on a lock this thread holds.
  core_->Unregister(this);
}

void IteratorState::SeekToFirst() {
  std::lock_guard lock(mu_);
  if (!it_) return;
  it_->SeekToFirst();
  positioned_ = true;
}

void IteratorState::SeekToLast() {
  std::lock_guard lock(mu_);
  if (!it_) return;
  it_->SeekToLast();
  positioned_ = true;
}

void IteratorState::Seek(std::string_view target) {
  std::lock_guard lock(mu_);
  if (!it_) return;
  it_->Seek(rocksdb::Slice(target.data(), target.size()));
  positioned_ = true;
}

// Lands on the last key strictly below target. With keys a, c, e, target d stops at c at once,
// while target c first lands on c and then steps back to a.
void IteratorState::SeekBefore(std::string_view target) {
  std::lock_guard lock(mu_);
  if (!it_) return;
  positioned_ = true;
  const rocksdb::Slice t(target.data(), target.size());
  it_->SeekForPrev(t);
  if (it_->Valid() && it_->key() == t) it_->Prev();
}

void IteratorState::Next() {
  std::lock_guard lock(mu_);
  // RocksDB requires a valid position before a move, so at either end this does nothing.
  if (it_ && positioned_ && it_->Valid()) it_->Next();
}

void IteratorState::Prev() {
  std::lock_guard lock(mu_);
  if (it_ && positioned_ && it_->Valid()) it_->Prev();
}

void IteratorState::Walk(bool reverse, const KeyVisitor& visit) {
  std::lock_guard lock(mu_);
  if (!it_ || !positioned_) return;
  while (it_->Valid()) {
    const rocksdb::Slice k = it_->key();
    const bool more = visit(std::string_view(k.data(), k.size()));
    // Moves on before testing more, so a stopped walk resumes without repeating a key: if visit
    // returns false at b among a, b, c, the iterator is left on c. The view passed to visit is
    // stale after this move.
    if (reverse) {
      it_->Prev();
    } else {
      it_->Next();
    }
    if (!more) return;
  }
}

bool IteratorState::Valid() const {
  std::lock_guard lock(mu_);
  return it_ && positioned_ && it_->Valid();
}

// The view points into the iterator's memory and holds only until the next move or release; the
// lock does not cover it after return.
std::string_view IteratorState::key() const {
  std::lock_guard lock(mu_);
  if (!it_ || !positioned_ || !it_->Valid()) return {};
  const rocksdb::Slice k = it_->key();
  return {k.data(), k.size()};
}

base::Result<std::string_view> IteratorState::value() {
  std::lock_guard lock(mu_);
  if (detached_) return base::Fail(ErrEngineClosed);
  if (!it_ || !positioned_ || !it_->Valid()) return base::Fail(ErrNotFound);
  const rocksdb::Slice v = it_->value();
  if (!core_->encrypted()) return std::string_view(v.data(), v.size());
  // Decrypted directly: the decrypted-value cache mirrors the latest commit, not this view.
  RETURN_IF_ERROR(core_->cipher->Open({v.data(), v.size()}, plain_));
  // Points into plain_, which the next call to value() overwrites.
  return std::string_view(plain_);
}

base::Status IteratorState::status() const {
  std::lock_guard lock(mu_);
  if (detached_) return base::Fail(ErrEngineClosed);
  // After Close this is Ok even if the scan had stopped on an error, so ask before closing.
  if (!it_) return base::Ok();
  const rocksdb::Status s = it_->status();
  if (!s.ok()) return base::Fail(StoreError(s));
  return base::Ok();
}

SnapshotState::SnapshotState(std::shared_ptr<Core> core, const rocksdb::Snapshot* snap)
    : core_(std::move(core)), snap_(snap) {}

SnapshotState::~SnapshotState() {
  std::lock_guard lock(mu_);
  ReleaseLocked();
}

// Nulling snap_ makes repeated calls harmless, so the snapshot is released once.
void SnapshotState::ReleaseLocked() {
  if (snap_ != nullptr && !detached_) core_->db->ReleaseSnapshot(snap_);
  snap_ = nullptr;
}

void SnapshotState::Detach() {
  std::lock_guard lock(mu_);
  // Must precede setting detached_, which would make ReleaseLocked skip the release.
  ReleaseLocked();
  detached_ = true;
}

void SnapshotState::Close() {
  {
    std::lock_guard lock(mu_);
    ReleaseLocked();
  }
  core_->Unregister(this);
}

base::Result<std::string> SnapshotState::Get(std::string_view key) {
  // Held through the read, so a concurrent Close cannot release the snapshot midway.
  std::lock_guard lock(mu_);
  if (snap_ == nullptr) return base::Fail(ErrEngineClosed);
  rocksdb::ReadOptions ro;
  ro.snapshot = snap_;
  SkipPerfCounters();
  rocksdb::PinnableSlice v;
  const rocksdb::Status s =
      core_->db->Get(ro, core_->db->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &v);
  if (s.IsNotFound()) return base::Fail(ErrNotFound);
  if (!s.ok()) return base::Fail(StoreError(s));
  if (!core_->encrypted()) return std::string(v.data(), v.size());
  std::string plain;
  RETURN_IF_ERROR(core_->cipher->Open({v.data(), v.size()}, plain));
  return plain;
}

base::Result<std::shared_ptr<IteratorState>> SnapshotState::NewIterator(std::string_view lower,
                                                                        std::string_view upper) {
  std::lock_guard lock(mu_);
  if (snap_ == nullptr) return base::Fail(ErrEngineClosed);
  auto it = std::make_shared<IteratorState>(core_, std::string(lower), std::string(upper));
  if (EmptyWindow(lower, upper)) {
    // An inverted window holds no key; an iterator bounded by it would be asked for nonsense.
    it->Close();
    return it;
  }
  it->Open(snap_);
  core_->Register(it);
  return it;
}

}  // namespace internal

CelerantIterator::CelerantIterator(std::shared_ptr<internal::IteratorState> state)
    : state_(std::move(state)) {}
// Closing here, rather than leaving it to the state's destructor, is what unregisters the state
// and lets a pooled iterator be reused.
CelerantIterator::~CelerantIterator() {
  Close();
}
void CelerantIterator::SeekToFirst() {
  state_->SeekToFirst();
}
void CelerantIterator::SeekToLast() {
  state_->SeekToLast();
}
void CelerantIterator::Seek(std::string_view target) {
  state_->Seek(target);
}
void CelerantIterator::SeekBefore(std::string_view target) {
  state_->SeekBefore(target);
}
void CelerantIterator::Next() {
  state_->Next();
}
void CelerantIterator::Prev() {
  state_->Prev();
}
bool CelerantIterator::Valid() const {
  return state_->Valid();
}
std::string_view CelerantIterator::key() const {
  return state_->key();
}
base::Result<std::string_view> CelerantIterator::value() {
  return state_->value();
}
base::Status CelerantIterator::status() const {
  return state_->status();
}
void CelerantIterator::Close() {
  state_->Close();
}
void CelerantIterator::Walk(bool reverse, const KeyVisitor& visit) {
  state_->Walk(reverse, visit);
}

CelerantSnapshot::CelerantSnapshot(std::shared_ptr<internal::SnapshotState> state)
    : state_(std::move(state)) {}
CelerantSnapshot::~CelerantSnapshot() {
  Close();
}
base::Result<std::string> CelerantSnapshot::Get(std::string_view key) {
  return state_->Get(key);
}
base::Result<std::unique_ptr<ostrel::StoreIterator>> CelerantSnapshot::NewIterator(std::string_view lower,
                                                                                   std::string_view upper) {
  ASSIGN_OR_RETURN(auto state, state_->NewIterator(lower, upper));
  return std::unique_ptr<ostrel::StoreIterator>(new CelerantIterator(std::move(state)));
}
void CelerantSnapshot::Close() {
  state_->Close();
}

}  // namespace ostrel::engine
