// The loaded index registries of one database, by collection name, so a write costs one map
// lookup instead of a walk over the metadata records. Registries stay valid for whoever holds
// them after an invalidation; only later lookups load afresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ostrel/db/index/index_locks.h"
#include "ostrel/db/index/index_registry.h"

namespace ostrel::db::index {

class indexCache {
 public:
  explicit indexCache(EnginePtr engine, IndexEnv env = {})
      : engine_(std::move(engine)), env_(std::move(env)) {}

  // The cached registry, or null.
  ostrelIndicesPtr getCached(std::string_view name) const;
  // The cached registry, else one loaded from the store and cached; null only when loading
  // fails (nothing is cached then).
  ostrelIndicesPtr get(std::string_view name);
  // As get, with the load failure.
  base::Result<ostrelIndicesPtr> getOrError(std::string_view name);
  void set(std::string_view name, ostrelIndicesPtr reg);
  void invalidate(std::string_view name);
  void invalidateAll();

  const IndexEnv& env() const { return env_; }

 private:
  EnginePtr engine_;
  IndexEnv env_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ostrelIndicesPtr, std::less<>> cache_;
  // Bumped by every invalidation: a load that overlapped one is handed out but not cached.
  uint64_t generation_ = 0;
};

}  // namespace ostrel::db::index
