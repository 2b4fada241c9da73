/*
 * Maps unique index values onto a fixed array of stripes that writers hold until their batch is
 * finished, and keeps the names of indexes under construction. Lock adds stripes to a writer's
 * UniqueLockSet, whose Release gives them back through the owning UniqueValueLocks, so that object
 * must outlive the set.
 */
#include "ostrel/db/index/index_locks.h"

#include <algorithm>
#include <functional>

#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {

UniqueLockSet& UniqueLockSet::operator=(UniqueLockSet&& o) noexcept {
  if (this != &o) {
    // The stripes held so far are given back before the new ones are taken over, and the source is
    // emptied so that each stripe is unlocked once.
    Release();
    owner_ = o.owner_;
    held_ = std::move(o.held_);
    o.held_.clear();
  }
  return *this;
}

void UniqueLockSet::Release() {
  if (owner_ != nullptr) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) owner_->Unlock(*it);
  }
  held_.clear();
}

UniqueValueLocks::UniqueValueLocks(size_t stripes, std::chrono::milliseconds wait)
    : stripes_(new Stripe[stripes]), count_(stripes), wait_(wait) {}

bool UniqueValueLocks::TryLockFor(size_t s, std::chrono::milliseconds wait) {
  Stripe& st = stripes_[s];
  std::unique_lock lk(st.mu);
  // A stripe is a flag under a mutex, not a locked mutex, so the mutex is free while a writer
  // holds the stripe across its whole commit.
  if (!st.cv.wait_for(lk, wait, [&] { return !st.held; })) return false;
  st.held = true;
  return true;
}

void UniqueValueLocks::Unlock(size_t s) {
  Stripe& st = stripes_[s];
  {
    std::lock_guard lk(st.mu);
    st.held = false;
  }
  st.cv.notify_one();
}

base::Status UniqueValueLocks::Lock(const std::vector<std::string>& keys, UniqueLockSet& set) {
  if (set.owner_ != nullptr && set.owner_ != this)
    return base::Fail(NewError("unique lock set of another database"));
  std::vector<size_t> want;
  for (const auto& k : keys) {
    size_t s = std::hash<std::string>{}(k) % count_;
    // The binary search needs held_ ascending, which the sort at the end of Lock restores.
    if (!std::binary_search(set.held_.begin(), set.held_.end(), s)) want.push_back(s);
  }
  std::sort(want.begin(), want.end());
  // Different keys can fall on one stripe, and taking it twice would make the writer wait for
  // itself until the timeout. With 3 and 9 held, keys on 9, 5 and 5 leave just 5 to take.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<size_t> taken;
  for (size_t s : want) {
    // Stripes below ones the set already holds are taken out of order: bounded wait, so two
    // writers in opposite orders give up instead of deadlocking.
    if (!TryLockFor(s, wait_)) {
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) Unlock(*it);
      return base::Fail(NewError("timed out waiting for a unique index value lock"));
    }
    taken.push_back(s);
  }
  set.owner_ = this;
  set.held_.insert(set.held_.end(), taken.begin(), taken.end());
  std::sort(set.held_.begin(), set.held_.end());
  return base::Ok();
}

std::string IndexBuildTracker::Key(std::string_view coll, std::string_view name) {
  std::string k(coll);
  k += kSep;
  k += name;
  return k;
}

void IndexBuildTracker::Begin(std::string_view coll, std::string_view name) {
  std::lock_guard lk(mu_);
  building_.insert(Key(coll, name));
}

void IndexBuildTracker::End(std::string_view coll, std::string_view name) {
  std::lock_guard lk(mu_);
  // One entry is erased, not all equal ones, so a name begun twice counts as building until its
  // second End.
  auto it = building_.find(Key(coll, name));
  if (it != building_.end()) building_.erase(it);
}

bool IndexBuildTracker::Building(std::string_view coll, std::string_view name) const {
  std::lock_guard lk(mu_);
  return building_.contains(Key(coll, name));
}

}  // namespace ostrel::db::index
