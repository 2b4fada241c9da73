/*
 * Hands out store iterators over key windows and takes them back for reuse, with a mutex guarding
 * the idle list. A caller takes an entry, seeks, reads and gives it back; a failed or surplus
 * entry is destroyed instead of kept. The flush and compaction listener holds only a weak
 * reference, so it neither keeps the pool alive nor touches it once it is gone.
 */
#include "ostrel/engine/iterator_pool.h"

namespace ostrel::engine::internal {
namespace {

// The slices point into the entry's own strings, so they are rebuilt after each assign, which may
// move the text.
void SetBounds(IteratorPool::Entry& e, std::string_view lower, std::string_view upper) {
  e.lower.assign(lower);
  e.upper.assign(upper);
  e.lower_slice = rocksdb::Slice(e.lower);
  e.upper_slice = rocksdb::Slice(e.upper);
}

class ClearOnChange final : public rocksdb::EventListener {
 public:
  explicit ClearOnChange(std::weak_ptr<IteratorPool> pool) : pool_(std::move(pool)) {}
  void OnFlushCompleted(rocksdb::DB*, const rocksdb::FlushJobInfo&) override { Clear(); }
  void OnCompactionCompleted(rocksdb::DB*, const rocksdb::CompactionJobInfo&) override { Clear(); }

 private:
  void Clear() {
    if (auto p = pool_.lock()) p->Clear();
  }
  std::weak_ptr<IteratorPool> pool_;
};

}  // namespace

std::unique_ptr<IteratorPool::Entry> IteratorPool::Take(rocksdb::DB* db, std::string_view lower,
                                                        std::string_view upper) {
  const bool has_lower = !lower.empty(), has_upper = !upper.empty();
  std::vector<std::unique_ptr<Entry>> stale;  // destroyed outside the lock
  std::unique_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // The scan goes on after a match so that each expired entry is removed; i stays put after an
    // erase because the next entry slides into its place.
    for (size_t i = 0; i < idle_.size();) {
      if (now - idle_[i]->idle_since > kMaxIdleTime) {
        stale.push_back(std::move(idle_[i]));
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // Whether the read options hold a bound pointer is fixed at creation, so an iterator made
      // without an upper bound cannot serve a window that has one.
      if (!e && idle_[i]->has_lower == has_lower && idle_[i]->has_upper == has_upper) {
        e = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
  }
  if (e) {
    SetBounds(*e, lower, upper);
    // Refresh reads the store as of now; the caller seeks before reading, which applies the
    // new bounds.
    if (e->it->Refresh().ok()) return e;
    stale.push_back(std::move(e));
  }
  e = std::make_unique<Entry>();
  SetBounds(*e, lower, upper);
  e->has_lower = has_lower;
  e->has_upper = has_upper;
  rocksdb::ReadOptions ro;
  ro.ignore_range_deletions = true;
  // These addresses lie inside the heap-allocated entry, so they stay valid when its unique_ptr
  // moves.
  if (has_lower) ro.iterate_lower_bound = &e->lower_slice;
  if (has_upper) ro.iterate_upper_bound = &e->upper_slice;
  e->it.reset(db->NewIterator(ro));
  return e;
}

void IteratorPool::Return(std::unique_ptr<Entry> e) {
  if (!e || !e->it || !e->it->status().ok()) return;
  e->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(e));
}

void IteratorPool::Clear() {
  // Swapped out under the lock and destroyed after it, so that iterator teardown does not hold up
  // Take and Return.
  std::vector<std::unique_ptr<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }
}

std::shared_ptr<rocksdb::EventListener> IteratorPool::ClearingListener(std::weak_ptr<IteratorPool> pool) {
  return std::make_shared<ClearOnChange>(std::move(pool));
}

}  // namespace ostrel::engine::internal
