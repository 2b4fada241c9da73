#include "skrivo/engine/js_platform.h"

#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <jsfriendapi.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "skrivo/host/runtime.h"
#include "skrivo/host/thread_memory.h"

namespace skrivo::internal {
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
  if (rt == nullptr || !rt->Interrupted()) return true;
  // Ask again, so that any script code that runs later in this run stops at once too.
  JS_RequestInterruptCallback(cx);
  return false;
}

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

// The engine's default (32 MiB) is too small for scripts that hold whole files; runaway
// scripts are stopped by the run's timeout, not by the heap limit.
constexpr uint32_t kHeapMaxBytes = 1024u << 20;

struct ThreadHolder {
  std::unique_ptr<ThreadContext> tc;
  Preparer preparer;
  ~ThreadHolder() {
    if (!tc || tc->cx == nullptr) return;
    tc->jobs.Clear();
    JS_DestroyContext(tc->cx);
    ProcessGuard::Get().Removed();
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

void CollectThreadGarbage() {
  ThreadContext* tc = holder.tc.get();
  if (tc == nullptr || tc->cx == nullptr || tc->current != nullptr) return;
  JS::PrepareForFullGC(tc->cx);
  JS::NonIncrementalGC(tc->cx, JS::GCOptions::Shrink, JS::GCReason::API);
  tc->runs_since_gc = 0;
  tc->bytes_after_gc = JS_GetGCParameter(tc->cx, JSGC_BYTES);
}

unsigned long ThreadHeapBytes() {
  ThreadContext* tc = holder.tc.get();
  if (tc == nullptr || tc->cx == nullptr) return 0;
  return JS_GetGCParameter(tc->cx, JSGC_BYTES);
}

base::Result<ThreadContext*> CurrentThreadContext() {
  if (holder.tc) return holder.tc.get();
  ProcessGuard& guard = ProcessGuard::Get();
  if (!guard.ok()) return base::Fail(base::Error("skrivo: the script interpreter failed to initialise"));
  auto tc = std::make_unique<ThreadContext>();
  {
    // Contexts are made one at a time: the first one sets up process-wide engine state.
    std::lock_guard lock(guard.create_mutex());
    tc->cx = JS_NewContext(kHeapMaxBytes);
  }
  if (tc->cx == nullptr) return base::Fail(base::Error("skrivo: cannot create an interpreter context"));
  guard.Added();
  JSContext* cx = tc->cx;
  JS_SetNativeStackQuota(cx, StackQuota());
  JS::SetJobQueue(cx, &tc->jobs);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    guard.Removed();
    return base::Fail(base::Error("skrivo: cannot initialise the interpreter's built-in code"));
  }
  JS_AddInterruptCallback(cx, OnInterrupt);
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

}  // namespace skrivo::internal
