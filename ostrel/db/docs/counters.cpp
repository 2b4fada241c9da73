/*
 * Keeps one number per collection name in a hash table of shared atomic counters, and counts live
 * documents within a skip and a limit. The table's lock guards the set of names, while Inc, Dec
 * and Set change the number itself atomically after the lock is released. They create a missing
 * entry through Get; Value and Exists leave the table as it is.
 */
#include "ostrel/db/docs/counters.h"

#include <mutex>

#include "ostrel/db/db_support.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {

CollCounters::Counter CollCounters::Get(std::string_view name) {
  {
    std::shared_lock lk(mu_);
    if (auto it = m_.find(std::string(name)); it != m_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  // Another caller may have added the name between the two locks; try_emplace then keeps that
  // counter and both share it.
  auto [it, _] = m_.try_emplace(std::string(name), std::make_shared<std::atomic<int64_t>>(0));
  return it->second;
}

void CollCounters::Inc(std::string_view name, int64_t n) {
  Get(name)->fetch_add(n);
}

void CollCounters::Dec(std::string_view name, int64_t n) {
  // A compare-and-swap loop keeps the floor at 0 without losing a concurrent change.
  auto c = Get(name);
  int64_t cur = c->load();
  int64_t next;
  // With 3 stored, taking 5 gives 0. A failed exchange reloads cur, so the result is worked out
  // afresh.
  do {
    next = cur - n;
    if (next < 0) next = 0;
  } while (!c->compare_exchange_weak(cur, next));
}

void CollCounters::Set(std::string_view name, int64_t n) {
  Get(name)->store(n);
}

int64_t CollCounters::Value(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(std::string(name));
  return it == m_.end() ? 0 : it->second->load();
}

bool CollCounters::Exists(std::string_view name) const {
  std::shared_lock lk(mu_);
  return m_.contains(std::string(name));
}

std::map<std::string, int64_t> CollCounters::GetMap() const {
  std::shared_lock lk(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : m_) out[k] = v->load();
  return out;
}

void CollCounters::Delete(std::string_view name) {
  std::unique_lock lk(mu_);
  m_.erase(std::string(name));
}

void CollCounters::Clear() {
  std::unique_lock lk(mu_);
  m_.clear();
}

base::Result<BoundedCount> BoundedCount::Start(int64_t skip, int64_t limit) {
  if (skip < 0) return base::Fail(NewError("skip cannot be negative"));
  if (limit <= 0) return base::Fail(NewError("limit must be greater than zero"));
  return BoundedCount(skip, limit);
}

bool BoundedCount::Take(std::string_view stored) {
  auto doc = DecodeStoredDocument(stored);
  if (!doc || (*doc)->Expired()) return true;
  // With skip 2 and limit 3, a sixth live document sets Partial and stops the walk; exactly five
  // leave it untouched.
  if (seen_ >= skip_ + limit_) {
    r_.Partial = true;
    return false;
  }
  ++seen_;
  if (seen_ > skip_) ++r_.Count;
  return true;
}

}  // namespace ostrel::db::docs
