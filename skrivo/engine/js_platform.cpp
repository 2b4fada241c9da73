#include "skrivo/engine/js_platform.h"

#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <jsfriendapi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skrivo/host/runtime.h"
#include "skrivo/host/thread_memory.h"

// The allocator's control interface; null where the program runs on another allocator (the
// sanitizer build).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace skrivo::engine {
namespace {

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
  ProcessGuard() : ok_(JS_Init()) {}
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
  if (rt == nullptr || (!rt->Interrupted() && rt->WithinMemoryBudget())) return true;
  // Ask again, so that any script code that runs later in this run stops at once too.
  JS_RequestInterruptCallback(cx);
  return false;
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
        if (mallctl("arenas.create", &index, &len, nullptr, 0) != 0) return -1;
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
  if (status == JSGC_END && RuntimeOf(cx) != nullptr) MemoryWatchdog::Get().Poke();
}

struct ThreadHolder {
  std::unique_ptr<ThreadContext> tc;
  Preparer preparer;
  ~ThreadHolder() {
    if (!tc || tc->cx == nullptr) return;
    tc->jobs.Clear();
    JS_DestroyContext(tc->cx);
    ProcessGuard::Get().Removed();
    ArenaPool::Get().Release(tc->arena);
  }
};

thread_local ThreadHolder holder;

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
  JS::SetJobQueue(cx, &tc->jobs);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    guard.Removed();
    ArenaPool::Get().Release(arena);
    return base::Fail(base::Error("skrivo: cannot initialise the interpreter's built-in code"));
  }
  JS_AddInterruptCallback(cx, OnInterrupt);
  JS_SetGCCallback(cx, OnGC, nullptr);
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
