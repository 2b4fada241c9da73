#include "skrivo/host/runtime.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/HeapAPI.h>
#include <jsfriendapi.h>

#include "skrivo/engine/js_binding.h"
#include "skrivo/engine/runtime_impl.h"
#include "skrivo/host/thread_memory.h"

namespace skrivo {
namespace {

constexpr JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

using SteadyClock = std::chrono::steady_clock;

const ModuleRegistryPtr& DefaultRegistry() {
  static const ModuleRegistryPtr registry = std::make_shared<const ModuleRegistry>();
  return registry;
}

JSObject* NewGlobal(JSContext* cx) {
  JS::RealmOptions options;
  return JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
}

// The folder of a module path ("" for a bare name).
std::string DirOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.parent_path().string();
}

EvalResult Failure(Runtime& rt);
base::Status CompileOnly(JSContext* cx, std::string_view source, std::string_view name, bool strict);
EvalResult CallValue(Runtime& rt, JS::HandleValue fn, const JS::HandleValueArray& args);

// Each run leaves its global scope behind as garbage in a zone of its own, which the engine's
// incremental triggers do not reclaim; a full collection every few runs, or sooner when the
// heap has grown, keeps a long-lived thread's memory flat.
void CollectFinishedRuns(engine::ThreadContext& tc) {
  constexpr int kRunsBetweenCollections = 32;
  constexpr uint32_t kGrowthBeforeCollection = 16 << 20;
  uint32_t bytes = JS_GetGCParameter(tc.cx, JSGC_BYTES);
  if (++tc.runs_since_gc < kRunsBetweenCollections && bytes < tc.bytes_after_gc + kGrowthBeforeCollection) {
    JS_MaybeGC(tc.cx);
    return;
  }
  JS_GC(tc.cx);
  tc.runs_since_gc = 0;
  tc.bytes_after_gc = JS_GetGCParameter(tc.cx, JSGC_BYTES);
}

// A run that held more than this gets a shrinking collection and its pages given back at its
// end, not only the collection every few runs.
constexpr uint64_t kLargeRunBytes = 64 << 20;
// The freed pages a run may leave to its arena's next allocations.
constexpr uint64_t kMostKeptAfterRun = 8 << 20;

// The memory the interpreter's heap holds: its chunks, whether their cells are in use, free or
// garbage not yet collected (the engine's count of its cells' bytes is less).
uint64_t HeapChunkBytes(JSContext* cx) {
  return uint64_t{JS_GetGCParameter(cx, JSGC_TOTAL_CHUNKS)} * js::gc::ChunkSize;
}

std::string OutOfMemoryText(uint64_t budget) {
  return base::Errorf("out of memory: the script used more than {} MiB", budget >> 20).message();
}

std::string SharedOutOfMemoryText(uint64_t used) {
  return base::Errorf("out of memory: the scripts running together use more than the shared budget of {} MiB "
                      "(this run: {} MiB)",
                      ScriptsMemoryBudget() >> 20, used >> 20)
      .message();
}

}  // namespace

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<Runtime>> Runtime::New() {
  ASSIGN_OR_RETURN(engine::ThreadContext * tc, engine::CurrentThreadContext());
  if (tc->current != nullptr) return base::Fail(base::Error("skrivo: this thread already runs a script"));
  JSContext* cx = tc->cx;
  JS_SetContextPrivate(cx, tc);
  std::unique_ptr<Runtime> rt(new Runtime());
  Impl& impl = *rt->impl_;
  impl.tc = tc;
  impl.cx = cx;
  impl.registry = DefaultRegistry();
  impl.arena_base = engine::RecentArenaBytes(tc->arena).value_or(0);
  impl.heap_base = HeapChunkBytes(cx);
  impl.commit_base = engine::ArenaCommitted(tc->arena).value_or(0);
  tc->current = rt.get();
  rt->SetMemoryBudget(engine::DefaultMemoryBudget());
  JS::RootedObject global(cx, NewGlobal(cx));
  if (!global) {
    JS_ClearPendingException(cx);
    return base::Fail(base::Error("skrivo: cannot create the script's global scope"));
  }
  impl.global = std::make_unique<JS::PersistentRootedObject>(cx, global);

  Runtime* self = rt.get();
  auto set_timer = [self](Args& a, bool repeat, bool immediate) -> HostValue {
    if (!a.IsFunction(0)) throw ScriptError("the callback must be a function", ScriptError::kTypeError);
    engine::Timer t;
    t.fn = a.Keep(0);
    size_t first_arg = immediate ? 1 : 2;
    double delay = immediate ? 0 : a.Number(1);
    if (!std::isfinite(delay) || delay < 1) delay = immediate ? 0 : 1;
    delay = std::min(delay, 2147483647.0);
    for (size_t i = first_arg; i < a.Count(); ++i) t.args.push_back(a.Keep(i));
    Impl& im = self->impl();
    t.id = im.next_timer_id++;
    auto ms = std::chrono::milliseconds(static_cast<int64_t>(delay));
    if (repeat) t.interval = ms;
    t.due = SteadyClock::now() + ms;
    int64_t id = t.id;
    im.timers.emplace(std::make_pair(t.due, id), std::move(t));
    return id;
  };
  auto clear_timer = [self](Args& a) -> HostValue {
    if (a.IsNullish(0)) return HostValue();
    int64_t id = a.Int(0);
    auto& timers = self->impl().timers;
    auto it = std::find_if(timers.begin(), timers.end(), [id](const auto& kv) { return kv.second.id == id; });
    if (it != timers.end()) timers.erase(it);
    return HostValue();
  };
  rt->SetGlobal("setTimeout", HostValue::Function([=](Args& a) { return set_timer(a, false, false); }));
  rt->SetGlobal("setInterval", HostValue::Function([=](Args& a) { return set_timer(a, true, false); }));
  rt->SetGlobal("setImmediate", HostValue::Function([=](Args& a) { return set_timer(a, false, true); }));
  rt->SetGlobal("clearTimeout", HostValue::Function(clear_timer));
  rt->SetGlobal("clearInterval", HostValue::Function(clear_timer));
  rt->SetGlobal("clearImmediate", HostValue::Function(clear_timer));
  rt->SetGlobal("require", HostValue::Function([self](Args& a) { return self->Require(a.Text(0), ""); }));
  engine::WatchMemory(cx);
  return rt;
}

namespace {

// What the run's interpreter heap has grown by since it began, in chunks.
uint64_t HeapUsedBy(Runtime::Impl& impl) {
  const uint64_t heap = HeapChunkBytes(impl.cx);
  return heap > impl.heap_base ? heap - impl.heap_base : 0;
}

// The run's memory: its heap's and its arena's growth since it began, with the arena's pages
// as read by the caller: fresh, or as of the memory watchdog's last round.
uint64_t MemoryUsedBy(Runtime::Impl& impl, std::optional<uint64_t> arena) {
  uint64_t used = HeapUsedBy(impl);
  if (arena && *arena > impl.arena_base) used += *arena - impl.arena_base;
  return used;
}

// What the run holds where its arena counts its commits: the heap's chunks and the arena's
// commits since the run began.
uint64_t MemoryHeldBy(Runtime::Impl& impl, uint64_t committed) {
  return HeapUsedBy(impl) + (committed > impl.commit_base ? committed - impl.commit_base : 0);
}

}  // namespace

Runtime::~Runtime() {
  Impl& impl = *impl_;
  engine::UnwatchMemory(impl.cx);
  engine::UnlimitArena(impl.tc->arena);
  // First: nothing posted runs any more, and the components that post stop, while the
  // interpreter is still whole.
  inbox_->Close();
  // Drop everything this run keeps rooted before the context goes on to the next run.
  impl.timers.clear();
  impl.module_cache.clear();
  impl.tc->jobs.Clear();
  impl.global.reset();
  JS_ClearPendingException(impl.cx);
  bool large = impl.out_of_memory || MemoryUsedBy(impl, engine::RecentArenaBytes(impl.tc->arena)) > kLargeRunBytes;
  impl.tc->current = nullptr;
  if (large) {
    CollectThreadGarbage();
  } else {
    CollectFinishedRuns(*impl.tc);
    // Freed pages are kept a while for the next run; more than a few MiB go back now, so that
    // the next run's budget is not stretched by them.
    const uint64_t committed = engine::ArenaCommitted(impl.tc->arena).value_or(0);
    const uint64_t active = engine::RecentArenaBytes(impl.tc->arena).value_or(0);
    if (committed > active + kMostKeptAfterRun) engine::PurgeArena(*impl.tc);
  }
}

void Runtime::SetMemoryBudget(uint64_t bytes) {
  Impl& impl = *impl_;
  impl.memory_budget = bytes;
  // Held where the memory is taken: the arena refuses to commit past the budget, so that the
  // allocation fails and the engine ends the run.
  engine::LimitArena(impl.tc->arena, impl.commit_base + bytes, impl.cx);
  // The interpreter's heap has a limit of its own, a backstop at twice the budget past what its
  // cells take now. Its chunks hold at least what its cells take, so the budget's check, which
  // counts them with the arena, ends the run well before it: near its limit the engine collects
  // on every allocation instead of failing it.
  JS_SetGCParameter(impl.cx, JSGC_MAX_BYTES,
                    static_cast<uint32_t>(std::min<uint64_t>(JS_GetGCParameter(impl.cx, JSGC_BYTES) + 2 * bytes, UINT32_MAX)));
}

uint64_t Runtime::MemoryUsed() { return MemoryUsedBy(*impl_, ArenaBytes(impl_->tc->arena)); }

bool Runtime::OutOfMemory() const { return impl_->out_of_memory; }

bool Runtime::WithinMemoryBudget() {
  Impl& impl = *impl_;
  if (impl.out_of_memory) return false;
  const int arena = impl.tc->arena;
  // Where the arena counts what it commits, its limit and the shared budget count the heap's
  // chunks with the commits: the arena refuses memory past either, and the heap is checked here.
  const bool counted = engine::ArenaCommitted(arena).has_value();
  auto used = [&] {
    if (!counted) return MemoryUsed();
    engine::SetArenaHeap(arena, HeapUsedBy(impl));
    return MemoryHeldBy(impl, *engine::ArenaCommitted(arena));
  };
  const uint64_t budget = impl.memory_budget;
  const bool just_collected = std::exchange(impl.just_collected, false);
  uint64_t held = used();
  if (just_collected) impl.collected_near_budget = held > budget - budget / 8;
  if (held < budget - budget / 4) impl.collected_near_budget = false;
  if (held <= budget) return true;
  // Garbage is not the script's to pay for: collect before deciding, unless the last collection
  // left the run this near its budget already; collecting again and again a heap that stays at
  // its budget would keep the run alive but doing nothing else.
  if (!impl.collected_near_budget && !just_collected) {
    JS::PrepareForFullGC(impl.cx);
    JS::NonIncrementalGC(impl.cx, JS::GCOptions::Normal, JS::GCReason::API);
    engine::PurgeArena(*impl.tc);
    held = used();
    impl.collected_near_budget = held > budget - budget / 8;
    if (held <= budget) return true;
  }
  impl.out_of_memory = true;
  impl.SetAbort(base::Error(OutOfMemoryText(budget)));
  Interrupt();
  return false;
}

namespace {

// Why the run is out of memory: past its own budget, or refused for the budget all running
// scripts share (with what the run itself holds).
std::string OutOfMemoryTextFor(Runtime::Impl& impl) {
  if (!engine::RefusedForSharedBudget(impl.tc->arena)) return OutOfMemoryText(impl.memory_budget);
  return SharedOutOfMemoryText(MemoryHeldBy(impl, engine::ArenaCommitted(impl.tc->arena).value_or(0)));
}

}  // namespace

namespace engine {

void EndRunOutOfMemory(Runtime& rt) {
  Runtime::Impl& impl = rt.impl();
  // The room to end the run in first: the abort's text is an allocation too.
  WindDownArena(impl.tc->arena);
  if (impl.out_of_memory) return;
  impl.out_of_memory = true;
  impl.SetAbort(base::Error(OutOfMemoryTextFor(impl)));
  rt.Interrupt();
}

}  // namespace engine

void Runtime::SetGlobal(std::string_view name, const HostValue& value) {
  JSContext* cx = impl_->cx;
  JS::RootedObject global(cx, *impl_->global);
  JSAutoRealm realm(cx, global);
  std::string key(name);
  JS::RootedValue v(cx);
  bool ok;
  if (const HostFunction* fn = value.AsFunction()) {
    JSObject* obj = engine::NewHostFunction(cx, key.c_str(), *fn);
    ok = obj != nullptr;
    if (ok) v.setObject(*obj);
  } else {
    try {
      ok = engine::ToJs(cx, value, &v);
    } catch (const PendingException&) {
      ok = false;
    }
  }
  if (!ok || !JS_DefineProperty(cx, global, key.c_str(), v, JSPROP_ENUMERATE)) JS_ClearPendingException(cx);
}

HostValue Runtime::GetGlobal(std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::RootedObject global(cx, *impl_->global);
  JSAutoRealm realm(cx, global);
  std::string key(name);
  JS::RootedValue v(cx);
  try {
    if (!JS_GetProperty(cx, global, key.c_str(), &v)) throw PendingException{};
    return engine::Export(cx, v);
  } catch (const PendingException&) {
    JS_ClearPendingException(cx);
    return HostValue();
  }
}

void Runtime::EnableModuleRegistry(std::shared_ptr<const ModuleRegistry> registry) {
  if (registry) impl_->registry = std::move(registry);
}

namespace {
EvalResult Failure(Runtime& rt) {
  JSContext* cx = rt.impl().cx;
  if (JS_IsThrowingOutOfMemory(cx) && !rt.impl().abort) {
    // The interpreter's heap limit (or the system) refused an allocation: the same end as the
    // budget's.
    rt.impl().out_of_memory = true;
    rt.impl().SetAbort(base::Error(OutOfMemoryTextFor(rt.impl())));
    rt.Interrupt();
  }
  if (rt.impl().abort) {
    JS_ClearPendingException(cx);
    return {Outcome::kAborted, {}};
  }
  if (auto err = engine::TakeException(cx)) return {Outcome::kException, *err};
  if (rt.Interrupted()) return {Outcome::kInterrupted, {}};
  return {Outcome::kException, base::Error("script terminated")};
}
}  // namespace

EvalResult Runtime::Evaluate(std::string_view source, std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::RootedObject global(cx, *impl_->global);
  JSAutoRealm realm(cx, global);
  std::string file(name);
  JS::CompileOptions options(cx);
  options.setFileAndLine(file.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return Failure(*this);
  JS::RootedValue result(cx);
  if (!JS::Evaluate(cx, options, text, &result)) return Failure(*this);
  return {};
}

namespace {
EvalResult CallValue(Runtime& rt, JS::HandleValue fn, const JS::HandleValueArray& args) {
  JSContext* cx = rt.impl().cx;
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &result)) return Failure(rt);
  return {};
}
}  // namespace

EvalResult Runtime::Call(const ScriptRef& fn, const std::vector<HostValue>& args) {
  JSContext* cx = impl_->cx;
  JS::RootedObject global(cx, *impl_->global);
  JSAutoRealm realm(cx, global);
  auto* ref = dynamic_cast<const engine::JsRef*>(&fn);
  if (ref == nullptr) return {Outcome::kException, base::Error("not a script function")};
  JS::RootedValueVector values(cx);
  for (const HostValue& a : args) {
    JS::RootedValue v(cx);
    try {
      if (!engine::ToJs(cx, a, &v)) return Failure(*this);
    } catch (const PendingException&) {
      return Failure(*this);
    }
    if (!values.append(v)) return Failure(*this);
  }
  return CallValue(*this, ref->value(), values);
}

HostValue Runtime::CallInHost(const ScriptRef& fn, const std::vector<HostValue>& args) {
  JSContext* cx = impl_->cx;
  auto* ref = dynamic_cast<const engine::JsRef*>(&fn);
  if (ref == nullptr) throw ScriptError("not a script function", ScriptError::kTypeError);
  JS::RootedValueVector values(cx);
  JS::RootedValue v(cx);
  for (const HostValue& a : args) {
    if (!engine::ToJs(cx, a, &v) || !values.append(v)) throw PendingException{};
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, ref->value(), values, &result)) throw PendingException{};
  return engine::Export(cx, result);
}

EvalResult Runtime::RunLoop() {
  JSContext* cx = impl_->cx;
  Impl& impl = *impl_;
  JS::RootedObject global(cx, *impl.global);
  JSAutoRealm realm(cx, global);
  while (true) {
    // Promise jobs first, after the top-level code and after every timer job.
    while (auto job = impl.tc->jobs.Pop()) {
      if (interrupted_.load()) return Stopped();
      JS::RootedValue fn(cx, JS::ObjectValue(**job));
      EvalResult r = CallValue(*this, fn, JS::HandleValueArray::empty());
      if (r.outcome == Outcome::kAborted || r.outcome == Outcome::kInterrupted) return r;
    }
    if (interrupted_.load()) return Stopped();
    size_t posted = 0;
    if (EvalResult r = RunPosted(&posted); !r.ok()) return r;
    if (posted > 0) continue;  // their promise jobs first
    if (impl.timers.empty()) return {};
    auto it = impl.timers.begin();
    if (it->first.first > SteadyClock::now()) {
      inbox_->WaitUntil(it->first.first, [this] { return interrupted_.load(); });
      continue;
    }
    engine::Timer timer = std::move(it->second);
    impl.timers.erase(it);
    std::shared_ptr<ScriptRef> fn = timer.fn;
    std::vector<HostValue> args(timer.args.begin(), timer.args.end());
    if (timer.interval.count() > 0) {
      timer.due = SteadyClock::now() + timer.interval;
      auto key = std::make_pair(timer.due, timer.id);
      impl.timers.emplace(key, std::move(timer));
    }
    EvalResult r = Call(*fn, args);
    if (r.outcome == Outcome::kAborted || r.outcome == Outcome::kInterrupted) return r;
  }
}

void Runtime::Interrupt() {
  interrupted_.store(true);
  {
    std::lock_guard lock(impl_->wake_mu);
  }
  impl_->wake.notify_all();
  inbox_->Wake();
  JS_RequestInterruptCallback(impl_->cx);
}

EvalResult Runtime::RunPosted(size_t* ran) {
  while (!interrupted_.load()) {
    std::optional<RunInbox::Task> task = inbox_->Pop();
    if (!task) return {};
    (*task)(*this);
    if (ran != nullptr) ++*ran;
    if (impl_->abort) return {Outcome::kAborted, {}};
  }
  return Stopped();
}

EvalResult Runtime::Stopped() const {
  return {impl_->abort ? Outcome::kAborted : Outcome::kInterrupted, {}};
}

void Runtime::WaitRunningPosted(SteadyClock::time_point until, const std::function<bool()>& done,
                                std::chrono::milliseconds poll) {
  while (true) {
    size_t ran = 0;
    EvalResult r = RunPosted(&ran);
    if (r.outcome == Outcome::kAborted || (ran > 0 && r.outcome == Outcome::kInterrupted)) throw PendingException{};
    if (interrupted_.load() || done() || SteadyClock::now() >= until) return;
    inbox_->WaitUntil(std::min(until, SteadyClock::now() + poll), [this] { return interrupted_.load(); });
  }
}

std::optional<HostAbort::Value> Runtime::TakeAbort() {
  auto v = std::move(impl_->abort);
  impl_->abort.reset();
  return v;
}

HostValue Runtime::Require(const std::string& name, const std::string& base_dir) {
  JSContext* cx = impl_->cx;
  Impl& impl = *impl_;
  if (const ModuleRegistry::NativeModule* native = impl.registry->FindNative(name)) {
    std::string key = "native:" + name;
    auto it = impl.module_cache.find(key);
    if (it != impl.module_cache.end()) {
      JS::RootedValue v(cx, JS::ObjectValue(**it->second));
      return std::shared_ptr<ScriptRef>(std::make_shared<engine::JsRef>(cx, v));
    }
    HostValue exports = (*native)(*this);
    JS::RootedValue v(cx);
    if (!engine::ToJs(cx, exports, &v)) throw PendingException{};
    if (v.isObject()) impl.module_cache[key] = std::make_unique<JS::PersistentRootedObject>(cx, &v.toObject());
    return std::shared_ptr<ScriptRef>(std::make_shared<engine::JsRef>(cx, v));
  }

  // A source module: relative names resolve against the requiring module's folder.
  std::filesystem::path p(name);
  bool relative = name.starts_with("./") || name.starts_with("../");
  if (relative) p = std::filesystem::path(base_dir.empty() ? "." : base_dir) / name;
  std::string source;
  std::string path;
  for (const std::string& candidate :
       {p.lexically_normal().string(), p.lexically_normal().string() + ".js", (p / "index.js").lexically_normal().string()}) {
    auto cached = impl.module_cache.find(candidate);
    if (cached != impl.module_cache.end()) {
      JS::RootedObject module(cx, *cached->second);
      JS::RootedValue exports(cx);
      if (!JS_GetProperty(cx, module, "exports", &exports)) throw PendingException{};
      return std::shared_ptr<ScriptRef>(std::make_shared<engine::JsRef>(cx, exports));
    }
    auto text = impl.registry->LoadSource(candidate);
    if (text) {
      source = std::move(*text);
      path = candidate;
      break;
    }
  }
  if (path.empty()) throw ScriptError("Cannot find module '" + name + "'");

  std::string wrapped = "(function (exports, require, module, __filename, __dirname) {" + source + "\n})";
  JS::CompileOptions options(cx);
  options.setFileAndLine(path.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, wrapped.data(), wrapped.size(), JS::SourceOwnership::Borrowed)) throw PendingException{};
  JS::RootedValue fn(cx);
  if (!JS::Evaluate(cx, options, text, &fn)) throw PendingException{};

  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports || !JS_DefineProperty(cx, module, "exports", exports, JSPROP_ENUMERATE))
    throw PendingException{};
  impl.module_cache[path] = std::make_unique<JS::PersistentRootedObject>(cx, module);

  std::string dir = DirOf(path);
  JS::RootedValue require(cx);
  HostFunction req{[this, dir](Args& a) { return Require(a.Text(0), dir); }, nullptr, false};
  if (!engine::ToJs(cx, HostValue(req), &require)) throw PendingException{};
  JS::RootedValueArray<5> args(cx);
  args[0].setObject(*exports);
  args[1].set(require);
  args[2].setObject(*module);
  if (!engine::ToJs(cx, HostValue(path), args[3]) || !engine::ToJs(cx, HostValue(dir), args[4]))
    throw PendingException{};
  JS::RootedValue ignored(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &ignored)) throw PendingException{};
  JS::RootedValue result(cx);
  if (!JS_GetProperty(cx, module, "exports", &result)) throw PendingException{};
  return std::shared_ptr<ScriptRef>(std::make_shared<engine::JsRef>(cx, result));
}

base::Status Runtime::CheckSyntax(std::string_view source, std::string_view name, bool strict) {
  ASSIGN_OR_RETURN(engine::ThreadContext * tc, engine::CurrentThreadContext());
  base::Status result = CompileOnly(tc->cx, source, name, strict);
  CollectFinishedRuns(*tc);
  return result;
}

namespace {
// Compiles source in a global scope of its own, without running it.
base::Status CompileOnly(JSContext* cx, std::string_view source, std::string_view name, bool strict) {
  JS::RootedObject global(cx, NewGlobal(cx));
  if (!global) {
    JS_ClearPendingException(cx);
    return base::Fail(base::Error("skrivo: cannot create a global scope"));
  }
  JSAutoRealm realm(cx, global);
  std::string file(name);
  JS::CompileOptions options(cx);
  options.setFileAndLine(file.c_str(), 1);
  if (strict) options.setForceStrictMode();
  base::Status result = base::Ok();
  JS::SourceText<mozilla::Utf8Unit> text;
  bool compiled = false;
  if (text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    JS::RootedScript script(cx, JS::Compile(cx, options, text));
    compiled = script != nullptr;
  }
  if (!compiled) {
    auto err = engine::TakeException(cx);
    result = base::Fail(err ? *err : base::Error("the script does not compile"));
  }
  return result;
}

}  // namespace

}  // namespace skrivo
