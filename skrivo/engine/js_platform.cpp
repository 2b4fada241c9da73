#include "skrivo/engine/js_platform.h"

#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <jsfriendapi.h>
#include <jemalloc/jemalloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skrivo/host/runtime.h"
#include "skrivo/engine/runtime_impl.h"
#include "skrivo/host/thread_memory.h"

// The allocator's control interface; null where the program runs on another allocator (the
// sanitizer build).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace skrivo::engine {
namespace {

void OnLargeAllocationFailure();

// Initialises the engine once per process and shuts it down at exit. Thread-local contexts of
// the main thread are destroyed before this static; other threads must have ended by then,
// else shutting down would pull the engine from under them and it is skipped.
class ProcessGuard {
 public:
  static ProcessGuard& Get() {
    static ProcessGuard guard;
    return guard;
  }
  ~ProcessGuard() {
    if (ok_ && live_.load() == 0) JS_ShutDown();
  }
  bool ok() const { return ok_; }
  std::mutex& create_mutex() { return create_mu_; }
  void Added() { live_.fetch_add(1); }
  void Removed() { live_.fetch_sub(1); }

 private:
  ProcessGuard() : ok_(JS_Init()) {
    if (ok_) JS::SetProcessLargeAllocationFailureCallback(OnLargeAllocationFailure);
  }
  bool ok_;
  std::mutex create_mu_;
  std::atomic<int> live_{0};
};

// Runs what the engine hands an embedding to run in a global (exceptions are dropped: a run's
// failures are decided by the runtime, not reported here).
class Preparer final : public js::ScriptEnvironmentPreparer {
 public:
  void invoke(JS::HandleObject global, Closure& closure) override {
    JSContext* cx = cx_;
    JSAutoRealm realm(cx, global);
    if (!closure(cx)) JS_ClearPendingException(cx);
  }
  JSContext* cx_ = nullptr;
};

bool OnInterrupt(JSContext* cx) {
  Runtime* rt = RuntimeOf(cx);
  if (rt == nullptr) return true;
  // The run's arena has grown to its next collection point: the garbage goes first.
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (!rt->Interrupted() && CollectionDue(tc->arena)) {
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
    // What the collection freed is no longer counted against the run.
    PurgeArena(*tc);
    CollectedArena(tc->arena);
    rt->impl().just_collected = true;
  }
  if (!rt->Interrupted() && rt->WithinMemoryBudget()) return true;
  // Ask again, so that any script code that runs later in this run stops at once too.
  JS_RequestInterruptCallback(cx);
  return false;
}

// An allocation failed for good (the engine's retry after freeing what it could failed too).
void OnOutOfMemory(JSContext* cx, void*) {
  if (Runtime* rt = RuntimeOf(cx)) EndRunOutOfMemory(*rt);
}

// Memory a run allocates outside the interpreter's heap (array buffer contents, string
// characters) makes the engine collect every so often as it grows; a check of the run's
// memory after each collection bounds the run's growth between the watchdog's checks.
// (The engine must not be asked for an interrupt from inside a collection: the watchdog asks.)
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*);

size_t StackQuota() {
  pthread_attr_t attr;
  size_t size = 1 << 20;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t s = 0;
    if (pthread_attr_getstack(&attr, &addr, &s) == 0 && s > 0) size = s;
    pthread_attr_destroy(&attr);
  }
  // Leave room below the engine's limit for host code and the engine's own frames.
  return size / 2;
}

// Refreshes the allocator's statistics, which it gathers from every arena under its one
// control lock: with a hundred arenas that takes milliseconds.
bool RefreshArenaStatistics() {
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  return mallctl("epoch", &epoch, &len, &epoch, len) == 0;
}

// The pages of an arena as of the last refresh.
std::optional<uint64_t> ArenaBytesAsRefreshed(int arena) {
  std::string name = "stats.arenas." + std::to_string(arena) + ".pactive";
  size_t pages = 0;
  size_t len = sizeof(pages);
  if (mallctl(name.c_str(), &pages, &len, nullptr, 0) != 0) return std::nullopt;
  static const size_t page_size = [] {
    size_t size = 0;
    size_t size_len = sizeof(size);
    return mallctl("arenas.page", &size, &size_len, nullptr, 0) == 0 ? size : size_t{4096};
  }();
  return static_cast<uint64_t>(pages) * page_size;
}

// The smallest memory limit of the cgroup this process runs in and of the cgroups above it
// (cgroup v2's memory.max, or v1's memory.limit_in_bytes); nullopt where none is set.
std::optional<uint64_t> CgroupMemoryLimit() {
  std::ifstream self("/proc/self/cgroup");
  std::optional<uint64_t> least;
  auto take = [&least](const std::string& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") return;
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
    // cgroup v1 writes "no limit" as the largest page multiple.
    if (end == text.c_str() || *end != '\0' || bytes == 0 || bytes >= (uint64_t{1} << 62)) return;
    if (!least || bytes < *least) least = bytes;
  };
  for (std::string line; std::getline(self, line);) {
    // "0::/path" for v2, "4:memory:/path" for v1's memory controller.
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string file;
    std::string root;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup";
      file = "memory.max";
    } else if (controllers == "memory" || controllers.starts_with("memory,") || controllers.ends_with(",memory")) {
      root = "/sys/fs/cgroup/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    // The path as seen from this process's cgroup namespace, and each folder above it.
    std::string path = line.substr(second + 1);
    while (true) {
      take(root + (path == "/" ? "" : path) + "/" + file);
      if (path.empty() || path == "/") break;
      size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return least;
}

}  // namespace
}  // namespace skrivo::engine

namespace skrivo {

uint64_t ServiceMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  uint64_t machine = pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                                 : uint64_t{1} << 32;
  std::optional<uint64_t> cgroup = engine::CgroupMemoryLimit();
  return cgroup ? std::min(*cgroup, machine) : machine;
}

uint64_t ScriptsBudgetFor(uint64_t service_memory) {
  constexpr uint64_t kLeastReserve = uint64_t{256} << 20;
  constexpr uint64_t kMostReserve = uint64_t{4} << 30;
  const uint64_t reserve = std::clamp(service_memory / 4, kLeastReserve, kMostReserve);
  return service_memory > 2 * reserve ? service_memory - reserve : service_memory / 2;
}

}  // namespace skrivo

namespace skrivo::engine {
namespace {

// What the script arenas hold, counted where the allocator takes memory from the system: the
// arenas run on extent hooks that wrap the allocator's own, and count the bytes each arena has
// committed (mapped and in use or kept for reuse; reserved address space is not counted). While
// a run is bound to an arena, a commit that would take the arena past the run's limit, or all
// script arenas together past the scripts' shared budget, fails, and the allocation with it: the
// engine then reports the run out of memory. The hooks run inside the allocator with its locks
// held, so they touch nothing but atomics (and the system calls that map and unmap memory).
//
// The hooks count memory as committed only once the allocator commits it: they hand out fresh
// mappings as uncommitted where the allocator does not need them committed (the address space
// it keeps in reserve), and their decommit gives the pages back to the system. The allocator
// decommits what it retains, so memory freed and purged is no longer counted.
namespace budget {

constexpr unsigned kArenas = 4096;  // arenas with a higher index are not counted
constexpr uint64_t kNoLimit = UINT64_MAX;
// Room a run gets past its limit once it is out of memory, for the host code that ends it.
constexpr uint64_t kWindDown = 4 << 20;

// The least a run allocates between two collections that its arena asks for.
constexpr uint64_t kLeastBetweenCollections = 8 << 20;

struct Arena {
  std::atomic<uint64_t> committed{0};
  std::atomic<uint64_t> limit{kNoLimit};  // kNoLimit while no run is bound
  std::atomic<bool> winding_down{false};
  // The bound run's context, and the committed bytes at which it is asked to collect before it
  // goes on: garbage is freed before the arena refuses memory, whatever the engine's own
  // collections have done by then.
  std::atomic<JSContext*> cx{nullptr};
  std::atomic<uint64_t> collect_at{kNoLimit};
  std::atomic<bool> collect{false};
  // The least the run grows by between two collections it is asked for: a sixteenth of its
  // budget, so that a run whose heap is full of live objects is asked a few times near its
  // limit, each a collection of the whole heap, not every few MiB.
  std::atomic<uint64_t> least_step{kLeastBetweenCollections};
  // What the bound run's interpreter heap has grown by (the chunks it holds), as the run last
  // read it: counted against the run's limit and the shared budget with the arena's commits,
  // so that one budget covers all the memory a run holds.
  std::atomic<uint64_t> heap{0};
  // The last commit refused was refused for the scripts' shared budget, not the run's own.
  std::atomic<bool> refused_shared{false};
};
std::array<Arena, kArenas> arenas;
std::atomic<uint64_t> committed_total{0};
std::atomic<uint64_t> heap_total{0};  // the sum of the bound runs' heap growth
std::atomic<uint64_t> shared_limit{kNoLimit};
std::atomic<bool> shared_limit_set{false};
// What the script arenas held together just after the last give-back of free pages: another is
// not tried before more has been committed.
std::atomic<uint64_t> given_back_at{0};
std::mutex give_back_mu;

// Gives back to the system the free pages every arena keeps (the pages finished or idle runs
// freed, which still count against the shared budget), once per growth of what the script
// arenas hold. Called from the hooks: the allocator's purge takes its control lock and the
// purged arenas' own decay and extent locks, never a lock a hook that commits is called with.
void GiveBackFreePages() {
  if (mallctl == nullptr) return;
  std::lock_guard lock(give_back_mu);
  if (committed_total.load(std::memory_order_relaxed) <= given_back_at.load(std::memory_order_relaxed)) return;
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // every arena
  given_back_at.store(committed_total.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// The allocator's own hooks, which these wrap; read before the first counted arena is made.
extent_hooks_t* defaults = nullptr;

bool Charge(unsigned index, size_t bytes) {
  if (index >= kArenas) return true;
  Arena& a = arenas[index];
  const uint64_t limit = a.limit.load(std::memory_order_acquire);
  const bool bound = limit != kNoLimit;
  uint64_t now = a.committed.load(std::memory_order_relaxed);
  do {
    if (bound && (now + bytes > limit || now + bytes < now)) return false;
  } while (!a.committed.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  uint64_t shared = shared_limit.load(std::memory_order_relaxed);
  if (bound && a.winding_down.load(std::memory_order_relaxed)) shared += kWindDown;
  uint64_t total = committed_total.load(std::memory_order_relaxed);
  for (bool gave_back = false;;) {
    if (!bound || (total + bytes <= shared && total + bytes >= total)) {
      if (committed_total.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed)) break;
      continue;
    }
    // Before a run is refused for the shared budget, what other runs freed goes back.
    if (!gave_back) {
      gave_back = true;
      GiveBackFreePages();
      total = committed_total.load(std::memory_order_relaxed);
      continue;
    }
    a.committed.fetch_sub(bytes, std::memory_order_relaxed);
    a.refused_shared.store(true, std::memory_order_relaxed);
    return false;
  }
  // Nearing the shared budget, the run also collects at its next step, so that its own garbage
  // goes before it or another run is refused.
  const bool shared_near = bound && total + bytes + heap_total.load(std::memory_order_relaxed) >
                                        shared - std::min(shared, shared / 4);
  // The heap's chunks are counted with the arena here, but only checked between the script's
  // steps: an allocation the collector itself makes must not fail (its marking would crawl), so
  // a run that the heap takes past its limit is asked to stop at its next step instead.
  const bool past_with_heap = bound && now + bytes + a.heap.load(std::memory_order_relaxed) > limit;
  if ((now + bytes >= a.collect_at.load(std::memory_order_relaxed) || shared_near || past_with_heap) &&
      !a.collect.exchange(true)) {
    // Only sets the context's interrupt flags (atomics): no lock, no allocation.
    if (JSContext* cx = a.cx.load(std::memory_order_acquire)) JS_RequestInterruptCallbackCanWait(cx);
  }
  return true;
}

// The next point at which the run on arena a is asked to collect: halfway from what it holds
// now to its limit, and at least its least step (a sixteenth of its budget) on.
void ArmCollection(Arena& a) {
  const uint64_t limit = a.limit.load(std::memory_order_relaxed);
  const uint64_t now = a.committed.load(std::memory_order_relaxed) + a.heap.load(std::memory_order_relaxed);
  const uint64_t room = limit > now ? limit - now : 0;
  const uint64_t step = std::max(room / 2, a.least_step.load(std::memory_order_relaxed));
  a.collect_at.store(limit == kNoLimit || now + step < now ? kNoLimit : now + step, std::memory_order_relaxed);
  a.collect.store(false, std::memory_order_relaxed);
}

void Uncharge(unsigned index, size_t bytes) {
  if (index >= kArenas) return;
  arenas[index].committed.fetch_sub(bytes, std::memory_order_relaxed);
  committed_total.fetch_sub(bytes, std::memory_order_relaxed);
}

void* Alloc(extent_hooks_t*, void* new_addr, size_t size, size_t alignment, bool* zero, bool* commit,
            unsigned index) {
  const bool needs_commit = *commit;
  if (needs_commit && !Charge(index, size)) return nullptr;
  void* p = defaults->alloc(defaults, new_addr, size, alignment, zero, commit, index);
  if (p == nullptr) {
    if (needs_commit) Uncharge(index, size);
    return nullptr;
  }
  // A fresh private mapping: its pages are taken from the system only as they are touched, so
  // it can be handed out as uncommitted and counted once committed.
  if (!needs_commit) *commit = false;
  return p;
}

bool Dalloc(extent_hooks_t*, void* addr, size_t size, bool committed, unsigned index) {
  // The allocator's own hook keeps address space for reuse (it opts out); then it decommits.
  const bool kept = defaults->dalloc(defaults, addr, size, committed, index);
  if (!kept && committed) Uncharge(index, size);
  return kept;
}

void Destroy(extent_hooks_t*, void* addr, size_t size, bool committed, unsigned index) {
  defaults->destroy(defaults, addr, size, committed, index);
  if (committed) Uncharge(index, size);
}

bool Commit(extent_hooks_t*, void*, size_t, size_t, size_t length, unsigned index) {
  // The mapping is readable and writable already; committing is taking the pages into account.
  return !Charge(index, length);
}

bool Decommit(extent_hooks_t*, void* addr, size_t, size_t offset, size_t length, unsigned index) {
  if (madvise(static_cast<char*>(addr) + offset, length, MADV_DONTNEED) != 0) return true;
  Uncharge(index, length);
  return false;
}

extent_hooks_t hooks;

// The hooks for script arenas, or null where the allocator or the system does not allow them.
extent_hooks_t* Hooks() {
  static extent_hooks_t* const made = []() -> extent_hooks_t* {
    if (!shared_limit_set.load()) shared_limit.store(ScriptsBudgetFor(ServiceMemory()));
    if (mallctl == nullptr) return nullptr;
    // Uncommitted mappings are what the system lends without backing only where it
    // overcommits; under strict accounting ("2") the allocator's own commit is needed.
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = 0;
    if (mode >> overcommit && overcommit == 2) return nullptr;
    extent_hooks_t* current = nullptr;
    size_t len = sizeof(current);
    if (mallctl("arena.0.extent_hooks", &current, &len, nullptr, 0) != 0 || current == nullptr) return nullptr;
    defaults = current;
    hooks = *current;
    hooks.alloc = Alloc;
    hooks.dalloc = Dalloc;
    hooks.destroy = Destroy;
    hooks.commit = Commit;
    hooks.decommit = Decommit;
    return &hooks;
  }();
  return made;
}

}  // namespace budget

// Arenas of threads that have ended, for the next thread that runs scripts (the allocator
// cannot drop an arena while memory of it may still be in use).
class ArenaPool {
 public:
  static ArenaPool& Get() {
    static ArenaPool* pool = new ArenaPool;  // outlives every thread's context
    return *pool;
  }
  // An arena for the calling thread, which it then allocates from; -1 without arenas.
  int Bind() {
    if (mallctl == nullptr) return -1;
    unsigned index = 0;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
      } else {
        size_t len = sizeof(index);
        extent_hooks_t* hooks = budget::Hooks();
        int failed = hooks != nullptr ? mallctl("arenas.create", &index, &len, &hooks, sizeof(hooks))
                                      : mallctl("arenas.create", &index, &len, nullptr, 0);
        if (failed != 0) return -1;
        if (hooks != nullptr) {
          // Freed memory stays with the arena for its next allocations, and goes back to the
          // system where the count matters: a run nearing its collection point or its limit,
          // the end of a run that leaves more than a few MiB free, a thread going idle. Not on
          // a timer: each page run given back is a system call that flushes the page tables
          // of every core running the process's threads, and a short run frees and takes
          // again a few MiB, so with the allocator's decay the arenas of busy runs gave
          // pages back and took them again thousands of times a second.
          ssize_t delay = -1;  // never on its own
          std::string name = "arena." + std::to_string(index) + ".dirty_decay_ms";
          // Should this fail, freed memory is counted until the allocator's own delay has passed.
          (void)mallctl(name.c_str(), nullptr, nullptr, &delay, sizeof(delay));
        }
        made_.push_back(index);
      }
    }
    if (mallctl("thread.arena", nullptr, nullptr, &index, sizeof(index)) != 0) {
      Release(static_cast<int>(index));
      return -1;
    }
    return static_cast<int>(index);
  }
  void Release(int index) {
    if (index < 0) return;
    std::lock_guard lock(mu_);
    free_.push_back(static_cast<unsigned>(index));
  }
  // Every arena made for scripts, bound or free.
  std::vector<unsigned> All() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  std::vector<unsigned> free_;
  std::vector<unsigned> made_;
};

// The script arenas' pages as counted at most a tenth of a second ago, for runs to read at
// their start and end without the allocator's control lock: with a refresh and a locked read
// for each, runs on many threads queued behind each other. The read that finds the counts old
// refreshes them for all. A run's memory check counts afresh, since a script can grow by
// gigabytes in that time.
class ArenaCounts {
 public:
  static ArenaCounts& Get() {
    static ArenaCounts* counts = new ArenaCounts;  // read by threads until the process ends
    return *counts;
  }
  std::optional<uint64_t> Recent(int arena) {
    if (arena >= static_cast<int>(kArenas)) return ArenaBytes(arena);
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = taken_at_.load(std::memory_order_relaxed);
    if (now - last >= kRefreshEveryNs && taken_at_.compare_exchange_strong(last, now)) Take();
    return bytes_[arena].load(std::memory_order_relaxed);
  }

 private:
  static constexpr unsigned kArenas = 4096;
  static constexpr int64_t kRefreshEveryNs = 100'000'000;
  // Refreshes the allocator's statistics once and keeps the count of every script arena.
  void Take() {
    if (!RefreshArenaStatistics()) return;
    for (unsigned arena : ArenaPool::Get().All()) {
      if (arena >= kArenas) continue;
      if (auto bytes = ArenaBytesAsRefreshed(static_cast<int>(arena))) {
        bytes_[arena].store(*bytes, std::memory_order_relaxed);
      }
    }
  }
  std::array<std::atomic<uint64_t>, kArenas> bytes_{};
  std::atomic<int64_t> taken_at_{0};
};

// Asks the watched contexts for their interrupt callback at a steady pace.
class MemoryWatchdog {
 public:
  static constexpr std::chrono::milliseconds kInterval{25};
  static MemoryWatchdog& Get() {
    static MemoryWatchdog* dog = new MemoryWatchdog;  // its thread runs until the process ends
    return *dog;
  }
  void Add(JSContext* cx) {
    {
      std::lock_guard lock(mu_);
      watched_.insert(cx);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
  }
  void Remove(JSContext* cx) {
    std::lock_guard lock(mu_);
    watched_.erase(cx);
  }
  // Asks the watched contexts at once instead of at the next interval.
  void Poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !watched_.empty(); });
      for (JSContext* cx : watched_) JS_RequestInterruptCallback(cx);
      poked_ = false;
      cv_.wait_for(lock, kInterval, [this] { return poked_; });
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<JSContext*> watched_;
  bool poked_ = false;
  std::thread thread_;
};

void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END || RuntimeOf(cx) == nullptr) return;
  // A collection of the engine's own counts as the one the arena would ask for next: a heap of
  // millions of live objects takes a second or more to collect, and two in a row free no more.
  CollectedArena(static_cast<ThreadContext*>(JS_GetContextPrivate(cx))->arena);
  MemoryWatchdog::Get().Poke();
}

struct ThreadHolder {
  std::unique_ptr<ThreadContext> tc;
  Preparer preparer;
  ~ThreadHolder() {
    if (!tc || tc->cx == nullptr) return;
    tc->jobs.Clear();
    JS_DestroyContext(tc->cx);
    ProcessGuard::Get().Removed();
    PurgeArena(*tc);  // the free pages go back before the arena waits for another thread
    ArenaPool::Get().Release(tc->arena);
  }
};

thread_local ThreadHolder holder;

// A large allocation of the engine's failed (an arena refused it past the run's budget, or the
// system): before the engine tries once more, a full collection on the failing thread frees
// what the run no longer reaches, which an incremental collection still under way has not yet
// freed. Called on any thread; only a thread running a script collects.
void OnLargeAllocationFailure() {
  ThreadContext* tc = holder.tc.get();
  if (tc == nullptr || tc->cx == nullptr || tc->current == nullptr || JS::RuntimeHeapIsBusy()) return;
  JS::PrepareForFullGC(tc->cx);
  JS::NonIncrementalGC(tc->cx, JS::GCOptions::Normal, JS::GCReason::API);
  PurgeArena(*tc);  // what it freed no longer counts against the run
}

}  // namespace

JSObject* JobQueue::getIncumbentGlobal(JSContext* cx) {
  return JS::CurrentGlobalOrNull(cx);
}

bool JobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                 JS::HandleObject) {
  jobs_.push_back(std::make_unique<JS::PersistentRootedObject>(cx, job));
  return true;
}

void JobQueue::runJobs(JSContext* cx) {
  // The engine asks for this only from debugging paths; the runtime's loop normally drains.
  if (Runtime* rt = RuntimeOf(cx)) rt->RunLoop();
}

std::unique_ptr<JS::PersistentRootedObject> JobQueue::Pop() {
  if (jobs_.empty()) return nullptr;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

class JobQueue::SavedQueue final : public JS::JobQueue::SavedJobQueue {
 public:
  SavedQueue(std::deque<std::unique_ptr<JS::PersistentRootedObject>>& target)
      : target_(target), saved_(std::move(target)) {
    target_.clear();
  }
  ~SavedQueue() override { target_ = std::move(saved_); }

 private:
  std::deque<std::unique_ptr<JS::PersistentRootedObject>>& target_;
  std::deque<std::unique_ptr<JS::PersistentRootedObject>> saved_;
};

js::UniquePtr<JS::JobQueue::SavedJobQueue> JobQueue::saveJobQueue(JSContext*) {
  return js::MakeUnique<SavedQueue>(jobs_);
}

uint64_t DefaultMemoryBudget() {
  constexpr uint64_t kMost = uint64_t{1} << 30;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kMost;
  return std::min(kMost, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4);
}

void PurgeArena(const ThreadContext& tc) {
  if (tc.arena < 0 || mallctl == nullptr) return;
  std::string name = "arena." + std::to_string(tc.arena) + ".purge";
  (void)mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
}

std::optional<uint64_t> ArenaCommitted(int arena) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas || budget::Hooks() == nullptr) return std::nullopt;
  return budget::arenas[arena].committed.load(std::memory_order_relaxed);
}

void LimitArena(int arena, uint64_t limit, JSContext* cx) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return;
  budget::Arena& a = budget::arenas[arena];
  a.winding_down.store(false, std::memory_order_relaxed);
  a.refused_shared.store(false, std::memory_order_relaxed);
  a.cx.store(cx, std::memory_order_release);
  a.limit.store(std::min(limit, budget::kNoLimit - 1), std::memory_order_release);
  const uint64_t now = a.committed.load(std::memory_order_relaxed);
  a.least_step.store(std::max(budget::kLeastBetweenCollections, limit > now ? (limit - now) / 16 : 0),
                     std::memory_order_relaxed);
  budget::ArmCollection(a);
}

void UnlimitArena(int arena) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return;
  budget::Arena& a = budget::arenas[arena];
  a.limit.store(budget::kNoLimit, std::memory_order_release);
  a.winding_down.store(false, std::memory_order_relaxed);
  a.collect_at.store(budget::kNoLimit, std::memory_order_relaxed);
  a.cx.store(nullptr, std::memory_order_release);
  budget::heap_total.fetch_sub(a.heap.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

void SetArenaHeap(int arena, uint64_t bytes) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return;
  budget::Arena& a = budget::arenas[arena];
  const uint64_t was = a.heap.exchange(bytes, std::memory_order_relaxed);
  if (bytes >= was) {
    budget::heap_total.fetch_add(bytes - was, std::memory_order_relaxed);
  } else {
    budget::heap_total.fetch_sub(was - bytes, std::memory_order_relaxed);
  }
}

bool CollectionDue(int arena) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return false;
  return budget::arenas[arena].collect.load(std::memory_order_relaxed);
}

void CollectedArena(int arena) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return;
  budget::ArmCollection(budget::arenas[arena]);
}

void WindDownArena(int arena) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return;
  budget::Arena& a = budget::arenas[arena];
  if (a.winding_down.exchange(true)) return;
  uint64_t limit = a.limit.load(std::memory_order_relaxed);
  while (limit < budget::kNoLimit - budget::kWindDown &&
         !a.limit.compare_exchange_weak(limit, limit + budget::kWindDown, std::memory_order_release)) {
  }
}

bool RefusedForSharedBudget(int arena) {
  if (arena < 0 || static_cast<unsigned>(arena) >= budget::kArenas) return false;
  return budget::arenas[arena].refused_shared.load(std::memory_order_relaxed);
}

void WatchMemory(JSContext* cx) { MemoryWatchdog::Get().Add(cx); }
void UnwatchMemory(JSContext* cx) { MemoryWatchdog::Get().Remove(cx); }

base::Result<ThreadContext*> CurrentThreadContext() {
  if (holder.tc) return holder.tc.get();
  ProcessGuard& guard = ProcessGuard::Get();
  if (!guard.ok()) return base::Fail(base::Error("skrivo: the script interpreter failed to initialise"));
  // The arena first, so that the context's own memory is in it too.
  int arena = ArenaPool::Get().Bind();
  auto tc = std::make_unique<ThreadContext>();
  tc->arena = arena;
  {
    // Contexts are made one at a time: the first one sets up process-wide engine state. The
    // heap limit is the run's memory budget (each run sets its own).
    std::lock_guard lock(guard.create_mutex());
    tc->cx = JS_NewContext(static_cast<uint32_t>(std::min<uint64_t>(DefaultMemoryBudget(), UINT32_MAX)));
  }
  if (tc->cx == nullptr) {
    ArenaPool::Get().Release(arena);
    return base::Fail(base::Error("skrivo: cannot create an interpreter context"));
  }
  guard.Added();
  JSContext* cx = tc->cx;
  JS_SetNativeStackQuota(cx, StackQuota());
  // The collector's mark stack grows with the depth of what it marks (a linked list of
  // millions of objects makes it hundreds of MiB, past every budget); beyond this many entries
  // (8 MiB) it marks the rest arena by arena instead.
  JS_SetGCParameter(cx, JSGC_MARK_STACK_LIMIT, 1 << 20);
  JS::SetJobQueue(cx, &tc->jobs);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    guard.Removed();
    ArenaPool::Get().Release(arena);
    return base::Fail(base::Error("skrivo: cannot initialise the interpreter's built-in code"));
  }
  JS_AddInterruptCallback(cx, OnInterrupt);
  JS_SetGCCallback(cx, OnGC, nullptr);
  JS::SetOutOfMemoryCallback(cx, OnOutOfMemory, nullptr);
  holder.preparer.cx_ = cx;
  js::SetScriptEnvironmentPreparer(cx, &holder.preparer);
  holder.tc = std::move(tc);
  JS_SetContextPrivate(cx, holder.tc.get());
  return holder.tc.get();
}

Runtime* RuntimeOf(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  return tc ? tc->current : nullptr;
}

}  // namespace skrivo::engine

namespace skrivo {

void CollectThreadGarbage() {
  engine::ThreadContext* tc = engine::holder.tc.get();
  if (tc == nullptr || tc->cx == nullptr || tc->current != nullptr) return;
  JS::PrepareForFullGC(tc->cx);
  JS::NonIncrementalGC(tc->cx, JS::GCOptions::Shrink, JS::GCReason::API);
  tc->runs_since_gc = 0;
  tc->bytes_after_gc = JS_GetGCParameter(tc->cx, JSGC_BYTES);
  engine::PurgeArena(*tc);
}

std::optional<uint64_t> ArenaBytes(int arena) {
  if (arena < 0 || mallctl == nullptr) return std::nullopt;
  // The packaged allocator keeps no byte counts (its statistics are built out), but every
  // arena tracks its active pages: the pages of its live allocations and of its partly used
  // slabs.
  if (!engine::RefreshArenaStatistics()) return std::nullopt;
  return engine::ArenaBytesAsRefreshed(arena);
}

namespace engine {

std::optional<uint64_t> RecentArenaBytes(int arena) {
  if (arena < 0 || mallctl == nullptr) return std::nullopt;
  return ArenaCounts::Get().Recent(arena);
}

}  // namespace engine

uint64_t ScriptsMemoryBudget() {
  (void)engine::budget::Hooks();  // sets the default on first use
  return engine::budget::shared_limit.load();
}

void SetScriptsMemoryBudget(uint64_t bytes) {
  engine::budget::shared_limit_set.store(true);
  engine::budget::shared_limit.store(std::max<uint64_t>(bytes, 1));
}

uint64_t ScriptsMemoryCommitted() { return engine::budget::committed_total.load(std::memory_order_relaxed); }

int ThreadArena() {
  engine::ThreadContext* tc = engine::holder.tc.get();
  return tc == nullptr ? -1 : tc->arena;
}

unsigned long ThreadHeapBytes() {
  engine::ThreadContext* tc = engine::holder.tc.get();
  if (tc == nullptr || tc->cx == nullptr) return 0;
  return JS_GetGCParameter(tc->cx, JSGC_BYTES);
}

}  // namespace skrivo
