// SpiderMonkey set-up shared by the binding layer (private to skrivo/engine).
//
// JS_Init runs once per process and JS_ShutDown once at exit, after every thread's context
// is gone. Each thread that runs scripts keeps one context, made on first use and destroyed
// on that same thread when it exits.
#pragma once

#include <js/Promise.h>
#include <jsapi.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "base/error.h"
#include "skrivo/host/host_types.h"

namespace skrivo::engine {

// Promise jobs of the thread's context; the runtime drains them itself so that an interrupt
// or a host abort stops the draining.
class JobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocation_site,
                         JS::HandleObject incumbent_global) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override { return jobs_.empty(); }

  // The oldest job, or null.
  std::unique_ptr<JS::PersistentRootedObject> Pop();
  void Clear() { jobs_.clear(); }

 private:
  class SavedQueue;
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override;
  std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs_;
};

struct ThreadContext {
  JSContext* cx = nullptr;
  JobQueue jobs;
  Runtime* current = nullptr;  // the Runtime using the context now
  int runs_since_gc = 0;
  uint32_t bytes_after_gc = 0;
  // The allocator arena that serves every allocation of this thread, so that a run's memory
  // can be measured whichever thread frees it; -1 when the allocator has no arenas.
  int arena = -1;
};

// The memory one run may use by default: 1 GiB, or a quarter of the machine's memory when
// that is less.
uint64_t DefaultMemoryBudget();

// The pages of a script arena in use, as the allocator counted them at most about a tenth of a
// second ago: ArenaBytes without the allocator's control lock, for a run's start and end.
std::optional<uint64_t> RecentArenaBytes(int arena);

// The bytes a script arena has committed, as its extent hooks count them; nullopt where they
// do not (no allocator arenas, or arenas not counted).
std::optional<uint64_t> ArenaCommitted(int arena);

// Binds a run's limit to its arena: a commit that would take the arena's committed bytes past
// limit fails, as does one that would take all script arenas together past the scripts' shared
// budget (ScriptsMemoryBudget). UnlimitArena lifts both for the arena (between runs).
// cx, the run's context, is asked for its interrupt callback whenever the arena has grown
// to its next collection point (half way to the limit, and so on), so that the run collects its
// garbage before the arena refuses memory.
void LimitArena(int arena, uint64_t limit, JSContext* cx);
void UnlimitArena(int arena);
// Whether the run on arena has grown to its collection point; CollectedArena, once it has
// collected, sets the next one.
bool CollectionDue(int arena);
void CollectedArena(int arena);
// Once the run is out of memory: a few MiB more past both limits, for the host code that ends
// the run (the script itself is stopped).
void WindDownArena(int arena);
// What the run bound to arena holds in the interpreter's heap (its growth since it began): the
// arena's limit and the shared budget count it with the arena's commits.
void SetArenaHeap(int arena, uint64_t bytes);
// Whether the last commit the arena refused was refused for the scripts' shared budget rather
// than for the run's own.
bool RefusedForSharedBudget(int arena);

// Gives the unused pages of tc's arena back to the system.
void PurgeArena(const ThreadContext& tc);

// While cx is watched, it is asked for its interrupt callback every few tens of milliseconds,
// so that the callback can check the run's memory.
void WatchMemory(JSContext* cx);
void UnwatchMemory(JSContext* cx);

// This thread's context, made on first use.
base::Result<ThreadContext*> CurrentThreadContext();

// Ends rt's run out of memory: what the engine does when an allocation of the run fails.
void EndRunOutOfMemory(Runtime& rt);

// The Runtime that owns cx now (null between runs).
Runtime* RuntimeOf(JSContext* cx);

}  // namespace skrivo::engine
