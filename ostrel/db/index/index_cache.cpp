/*
 * Looks registries up under a shared lock and loads a missing one with no lock held, so a slow
 * load does not block other callers. The generation read before the load is compared afterwards to
 * decide whether the result may be cached.
 */
#include "ostrel/db/index/index_cache.h"

#include <mutex>

namespace ostrel::db::index {

ostrelIndicesPtr indexCache::getCached(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = cache_.find(name);
  return it == cache_.end() ? nullptr : it->second;
}

base::Result<ostrelIndicesPtr> indexCache::getOrError(std::string_view name) {
  uint64_t gen;
  {
    std::shared_lock lk(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    gen = generation_;
  }
  ASSIGN_OR_RETURN(auto reg, loadIndices(engine_, std::string(name), env_));
  std::unique_lock lk(mu_);
  if (generation_ != gen) return reg;  // an invalidation came in while loading: do not keep it
  auto [it, fresh] = cache_.emplace(std::string(name), reg);
  return it->second;  // a registry cached meanwhile by another loader wins, so all share one
}

ostrelIndicesPtr indexCache::get(std::string_view name) {
  auto r = getOrError(name);
  return r ? *r : nullptr;
}

void indexCache::set(std::string_view name, ostrelIndicesPtr reg) {
  std::unique_lock lk(mu_);
  cache_.insert_or_assign(std::string(name), std::move(reg));
}

void indexCache::invalidate(std::string_view name) {
  std::unique_lock lk(mu_);
  // Counts even when the name is not cached, because a load of it may be running. The counter
  // covers all names, so overlapping loads of other collections go uncached too.
  ++generation_;
  if (auto it = cache_.find(name); it != cache_.end()) cache_.erase(it);
}

void indexCache::invalidateAll() {
  std::unique_lock lk(mu_);
  ++generation_;
  cache_.clear();
}

}  // namespace ostrel::db::index
