// Runtime's private state (private to skrivo/engine; includes SpiderMonkey).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <jsapi.h>

#include "skrivo/engine/js_platform.h"
#include "skrivo/host/runtime.h"

namespace skrivo::engine {

struct Timer {
  int64_t id = 0;
  std::chrono::steady_clock::time_point due;
  std::chrono::milliseconds interval{0};  // zero: runs once
  std::shared_ptr<ScriptRef> fn;
  std::vector<std::shared_ptr<ScriptRef>> args;
};

}  // namespace skrivo::engine

namespace skrivo {

struct Runtime::Impl {
  engine::ThreadContext* tc = nullptr;
  JSContext* cx = nullptr;
  std::unique_ptr<JS::PersistentRootedObject> global;
  std::optional<HostAbort::Value> abort;

  // Timers and immediates, in the order they fall due (ties in the order they were set).
  std::map<std::pair<std::chrono::steady_clock::time_point, int64_t>, engine::Timer> timers;
  int64_t next_timer_id = 1;
  std::mutex wake_mu;  // guards nothing but the wake-up of the loop's wait
  std::condition_variable wake;

  ModuleRegistryPtr registry;
  std::map<std::string, std::unique_ptr<JS::PersistentRootedObject>> module_cache;  // module objects

  // The run's memory budget and what the thread held when the run began.
  uint64_t memory_budget = 0;
  uint64_t arena_base = 0;
  uint64_t heap_base = 0;
  uint64_t commit_base = 0;  // the arena's committed bytes, as its hooks count them
  bool out_of_memory = false;
  // The last collection the budget's check made left the run near its budget: the next time it
  // is past it, it is out of memory.
  bool collected_near_budget = false;
  // The run has just collected its garbage (its arena asked for it), so the budget's check
  // judges what is left without collecting again.
  bool just_collected = false;

  // Runs a host abort's bookkeeping: keeps the value for TakeAbort.
  void SetAbort(HostAbort::Value v) {
    if (!abort) abort = std::move(v);
  }
};

}  // namespace skrivo
