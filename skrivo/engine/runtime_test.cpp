#include "skrivo/host/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "base/testing/temp_dir.h"
#include "skrivo/engine/js_platform.h"
#include "skrivo/host/thread_memory.h"

namespace skrivo::engine {
namespace {

std::unique_ptr<Runtime> NewRuntime() {
  auto rt = Runtime::New();
  EXPECT_TRUE(rt.has_value()) << rt.error().message();
  return std::move(*rt);
}

// Collects what scripts hand to `note`.
struct Notes {
  std::vector<HostValue> values;
  void Install(Runtime& rt) {
    rt.SetGlobal("note", HostValue::Function([this](Args& a) {
      values.push_back(a.Export(0));
      return HostValue(true);
    }));
  }
};

TEST(Runtime, ArgumentsFollowTheEcmaScriptConversions) {
  auto rt = NewRuntime();
  std::vector<std::string> texts;
  std::vector<int64_t> ints;
  rt->SetGlobal("conv", HostValue::Function([&](Args& a) {
    texts.push_back(a.Text(0));
    ints.push_back(a.Int(1));
    return HostValue();
  }));
  auto r = rt->Evaluate(
      "conv(); conv(null, '12.9'); conv({toString(){return 'obj'}}, -3.7); conv(7, NaN); conv('\u00e9', 1e300);",
      "conv.js");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(texts, (std::vector<std::string>{"undefined", "null", "obj", "7", "\xC3\xA9"}));
  EXPECT_EQ(ints, (std::vector<int64_t>{0, 12, -3, 0, INT64_MAX}));
}

TEST(Runtime, ResultsConvertToScriptValues) {
  auto rt = NewRuntime();
  Notes notes;
  notes.Install(*rt);
  rt->SetGlobal("values", HostValue::Function([](Args&) {
    return HostValue(HostRecord{{"Text", "a"},
                                {"Flag", true},
                                {"Int", 42},
                                {"Float", 1.5},
                                {"List", HostList{1, "two"}},
                                {"None", HostValue::Null{}},
                                {"When", TimePoint(std::chrono::milliseconds(86400000))},
                                {"Data", Bytes{1, 2, 255}}});
  }));
  auto r = rt->Evaluate(
      "var v = values();"
      "note(JSON.stringify([v.Text, v.Flag, v.Int, v.Float, v.List, v.None]));"
      "note(v.When instanceof Date && v.When.toISOString());"
      "note(v.Data instanceof Uint8Array && Array.from(v.Data).join(','));"
      "note(Object.keys(v).join(','));",
      "values.js");
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(notes.values.size(), 4u);
  EXPECT_EQ(notes.values[0].AsText(), "[\"a\",true,42,1.5,[1,\"two\"],null]");
  EXPECT_EQ(notes.values[1].AsText(), "1970-01-02T00:00:00.000Z");
  EXPECT_EQ(notes.values[2].AsText(), "1,2,255");
  EXPECT_EQ(notes.values[3].AsText(), "Text,Flag,Int,Float,List,None,When,Data");
}

class Counter : public HostObject {
 public:
  void Describe(ObjectSpec& spec) override {
    spec.Field("Name", "counter")
        .Accessor("Count", [this] { return HostValue(count_); }, [this](Args& a) { count_ = a.Int(0); })
        .Method("Add", [this](Args& a) { count_ += a.Int(0); return HostValue(count_); });
  }
  int64_t count_ = 0;
};

TEST(Runtime, HostObjectsShowTheirMembersUnderTheirOwnNames) {
  auto rt = NewRuntime();
  auto counter = std::make_shared<Counter>();
  Notes notes;
  notes.Install(*rt);
  rt->SetGlobal("c", std::shared_ptr<HostObject>(counter));
  std::shared_ptr<Counter> back;
  rt->SetGlobal("same", HostValue::Function([&](Args& a) {
    back = a.Object<Counter>(0);
    return HostValue();
  }));
  auto r = rt->Evaluate("c.Count = 5; note(c.Add(2)); var add = c.Add; c = null; note(add('3')); same(this.c2);",
                        "obj.js");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(counter->count_, 10);
  EXPECT_EQ(notes.values[0].AsInt(), 7);
  EXPECT_EQ(notes.values[1].AsInt(), 10);
  EXPECT_EQ(back, nullptr);
  rt->SetGlobal("c", std::shared_ptr<HostObject>(counter));
  ASSERT_TRUE(rt->Evaluate("same(c); note(c.Name)", "obj2.js").ok());
  EXPECT_EQ(back, counter);
  EXPECT_EQ(notes.values[2].AsText(), "counter");

  // A method can read its object's own properties back (settings records kept under _meta).
  std::shared_ptr<Counter> meta;
  rt->SetGlobal("readMeta", HostValue::Function([&](Args& a) {
    meta = std::dynamic_pointer_cast<Counter>(a.ThisProperty("_meta").AsObject());
    return HostValue();
  }));
  ASSERT_TRUE(rt->Evaluate("var o = { _meta: c, read: readMeta }; o.read(); readMeta();", "meta.js").ok());
  EXPECT_EQ(meta, nullptr);  // the second call has no object as `this`
  ASSERT_TRUE(rt->Evaluate("o.read()", "meta2.js").ok());
  EXPECT_EQ(meta, counter);
}

TEST(Runtime, ScriptErrorsAreCatchableAndHostAbortsAreNot) {
  auto rt = NewRuntime();
  Notes notes;
  notes.Install(*rt);
  rt->SetGlobal("fail", HostValue::Function([](Args&) -> HostValue {
    throw ScriptError("bad date", ScriptError::kRangeError);
  }));
  rt->SetGlobal("quit", HostValue::Function([](Args& a) -> HostValue {
    throw HostAbort(ScriptExitSignal{static_cast<int>(a.Int(0))});
  }));
  auto r = rt->Evaluate("try { fail() } catch (e) { note(e instanceof RangeError && e.message) }"
                        "try { quit(3) } catch (e) { note('caught') } finally { note('finally') }"
                        "note('after')",
                        "abort.js");
  EXPECT_EQ(r.outcome, Outcome::kAborted);
  ASSERT_EQ(notes.values.size(), 1u);
  EXPECT_EQ(notes.values[0].AsText(), "bad date");
  auto abort = rt->TakeAbort();
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(std::get<ScriptExitSignal>(*abort).code, 3);
  EXPECT_FALSE(rt->TakeAbort().has_value());
}

TEST(Runtime, HostFunctionsCallScriptCallbacks) {
  auto rt = NewRuntime();
  Notes notes;
  notes.Install(*rt);
  // each(list, fn): calls fn for every entry and collects the results.
  rt->SetGlobal("each", HostValue::Function([](Args& a) {
    auto fn = a.Keep(1);
    HostValue list = a.Export(0);
    HostList out;
    for (const HostValue& v : *list.AsList()) out.push_back(a.runtime().CallInHost(*fn, {v}));
    return HostValue(out);
  }));
  rt->SetGlobal("quit", HostValue::Function([](Args&) -> HostValue { throw HostAbort("stop"); }));
  auto r = rt->Evaluate("note(each([1, 2], x => x * 10).join(','));"
                        "try { each([1], x => { throw new Error('inner') }) } catch (e) { note(e.message) }"
                        "try { each([1], x => quit()) } catch (e) { note('caught') }",
                        "cb.js");
  EXPECT_EQ(r.outcome, Outcome::kAborted);
  ASSERT_EQ(notes.values.size(), 2u);
  EXPECT_EQ(notes.values[0].AsText(), "10,20");
  EXPECT_EQ(notes.values[1].AsText(), "inner");
}

TEST(Runtime, UncaughtExceptionsAndCompileErrorsNameTheSource) {
  auto rt = NewRuntime();
  auto r = rt->Evaluate("var a = 1;\nmissing();", "id-1");
  ASSERT_EQ(r.outcome, Outcome::kException);
  EXPECT_EQ(r.error.message(), "ReferenceError: missing is not defined at id-1:2:1");
  r = rt->Evaluate("throw 'plain'", "id-2");
  EXPECT_EQ(r.outcome, Outcome::kException);
  EXPECT_NE(r.error.message().find("plain"), std::string::npos) << r.error.message();
  r = rt->Evaluate("var = 3", "id-3");
  ASSERT_EQ(r.outcome, Outcome::kException);
  EXPECT_NE(r.error.message().find("SyntaxError"), std::string::npos) << r.error.message();
  EXPECT_NE(r.error.message().find("id-3:1"), std::string::npos) << r.error.message();
  EXPECT_FALSE(Runtime::CheckSyntax("let x = ;", "chk").has_value());
  EXPECT_TRUE(Runtime::CheckSyntax("let x = async () => { await 1n; }", "chk").has_value());
}

TEST(Runtime, TimersRunInOrderAfterTheTopLevelCode) {
  auto rt = NewRuntime();
  Notes notes;
  notes.Install(*rt);
  auto r = rt->Evaluate(
      "setTimeout(function (a, b) { note('last ' + a + b) }, 300, 'x', 'y');"
      "setTimeout(() => note('t10'), 10);"
      "var n = 0; var iv = setInterval(() => { note('iv'); if (++n == 3) clearInterval(iv) }, 5);"
      "setImmediate(() => note('imm'));"
      "var gone = setTimeout(() => note('never'), 1); clearTimeout(gone);"
      "Promise.resolve().then(() => note('promise'));"
      "note('top');",
      "timers.js");
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_TRUE(rt->RunLoop().ok());
  std::vector<std::string> seen;
  for (auto& v : notes.values) seen.push_back(v.AsText());
  // The interval fires every 5 ms and is rescheduled from each run, so a loaded machine can
  // stretch its three runs; the last timer waits 300 ms to stay after them. Where they fall
  // against the 10 ms one depends on the machine, so only their relative order is pinned.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], "top");
  EXPECT_EQ(seen[1], "promise");
  EXPECT_EQ(seen[2], "imm");
  EXPECT_EQ(seen.back(), "last xy");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "iv"), 3);
}

TEST(Runtime, InterruptStopsBusyLoopsPromiseJobsAndTheLoop) {
  for (const char* source : {"for (;;) {}", "Promise.resolve().then(() => { for (;;) {} })",
                             "setInterval(() => {}, 1)", "/(a+)+$/.test('a'.repeat(40) + '!')"}) {
    auto rt = NewRuntime();
    Runtime* raw = rt.get();
    std::thread watcher([raw] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raw->Interrupt();
    });
    auto r = rt->Evaluate(source, "busy.js");
    if (r.ok()) r = rt->RunLoop();
    watcher.join();
    EXPECT_EQ(r.outcome, Outcome::kInterrupted) << source;
  }
  // The thread's context is reused by the next runtime, which runs normally.
  auto rt = NewRuntime();
  EXPECT_TRUE(rt->Evaluate("var x = 0; for (var i = 0; i < 100000; i++) x += i;", "after.js").ok());
}

TEST(Runtime, RequireLoadsNativeAndSourceModules) {
  base::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  std::filesystem::create_directories(dir / "lib");
  {
    std::ofstream(dir / "main.js") << "var h = require('./lib/helper'); module.exports = { twice: h.twice, n: 1 };";
    std::ofstream(dir / "lib" / "helper.js") << "exports.twice = function (x) { return 2 * x; };";
  }
  auto registry = std::make_shared<ModuleRegistry>();
  registry->RegisterNativeModule("greeting", [](Runtime&) { return HostValue(HostRecord{{"hello", "world"}}); });
  auto rt = NewRuntime();
  rt->EnableModuleRegistry(registry);
  Notes notes;
  notes.Install(*rt);
  std::string main = (dir / "main.js").string();
  auto r = rt->Evaluate("var m = require('" + main + "'); note(m.twice(21)); note(require('" + main +
                            "') === m); note(require('greeting').hello);"
                            "try { require('./nowhere') } catch (e) { note(e.message) }",
                        "req.js");
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(notes.values.size(), 4u);
  EXPECT_EQ(notes.values[0].AsInt(), 42);
  EXPECT_TRUE(notes.values[1].AsBool());
  EXPECT_EQ(notes.values[2].AsText(), "world");
  EXPECT_EQ(notes.values[3].AsText(), "Cannot find module './nowhere'");
}

TEST(Runtime, RuntimesOnManyThreadsRunAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok] {
      for (int i = 0; i < 20; ++i) {
        auto rt = Runtime::New();
        if (!rt) return;
        auto r = (*rt)->Evaluate("var s = 0; for (var i = 0; i < 1000; i++) s += i; if (s != 499500) throw 1;", "t.js");
        if (r.ok()) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// The highest value of a measure, read every millisecond on a thread of its own from its
// making until Stop (or its end, on every way out of a test).
class PeakSampler {
 public:
  explicit PeakSampler(std::function<int64_t()> measure)
      : thread_([this, measure = std::move(measure)] {
          while (!done_.load()) {
            peak_.store(std::max(peak_.load(), measure()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PeakSampler() { Stop(); }
  int64_t Stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

// The run ended out of memory for passing its own budget of 256 MiB.
void ExpectOutOfItsBudget(Runtime& rt, const EvalResult& r) {
  EXPECT_EQ(r.outcome, Outcome::kAborted) << r.error.message();
  EXPECT_TRUE(rt.OutOfMemory());
  auto abort = rt.TakeAbort();
  ASSERT_TRUE(abort.has_value());
  ASSERT_TRUE(std::holds_alternative<base::Error>(*abort));
  EXPECT_EQ(std::get<base::Error>(*abort).message(), "out of memory: the script used more than 256 MiB");
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One budget covers all a run holds: the interpreter heap's chunks (many small objects) and the
// allocator arena (array buffers) together. Each row, as measured against the service at a
// budget of 1 GiB and scaled here to a quarter of it, ends out of memory within its budget, and
// promptly: a run held at its budget must not collect again and again instead of ending.
TEST(Runtime, OneBudgetCoversTheHeapAndTheArenaTogether) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
#endif
  NewRuntime();  // the thread's context
  if (!ArenaBytes(ThreadArena())) GTEST_SKIP() << "the program runs without jemalloc, so only the heap limit bounds a run";
  constexpr uint64_t kBudget = 256 << 20;
  // The heap is checked every few tens of milliseconds, and past the budget the run collects
  // once before it is judged out of memory, with the collector's mark stack on top.
  constexpr long kMostOvershootKiB = 48 << 10;
  struct Row {
    int objects;      // a linked list of this many small objects, made first
    int buffer_mib;   // then this many MiB of byte arrays, filled
  };
  const Row rows[] = {{0, 275}, {6'000'000, 0}, {3'500'000, 225}, {6'000'000, 225}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.objects) + " objects, " + std::to_string(row.buffer_mib) + " MiB of buffers");
    const long before = ResidentKiB();
    PeakSampler resident([&] { return ResidentKiB() - before; });
    const auto start = std::chrono::steady_clock::now();
    {
      auto rt = NewRuntime();
      rt->SetMemoryBudget(kBudget);
      // A stuck run is stopped from outside, so that the row fails instead of hanging.
      std::atomic<bool> ended{false};
      std::thread stopper([&] {
        for (int i = 0; i < 600 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!ended.load()) rt->Interrupt();
      });
      const std::string source = "let head = null; for (let i = 0; i < " + std::to_string(row.objects) +
                                 "; i++) head = {next: head, i, s: 'n' + i};"
                                 "const buffers = []; for (let m = 0; m < " + std::to_string(row.buffer_mib) +
                                 "; m++) buffers.push(new Uint8Array(1 << 20).fill(1));";
      auto r = rt->Evaluate(source, "table.js");
      ended.store(true);
      stopper.join();
      ExpectOutOfItsBudget(*rt, r);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t peak = resident.Stop();
    EXPECT_LT(seconds, 30) << "the run took " << seconds << " s to end";
    EXPECT_LT(peak, int64_t{kBudget >> 10} + kMostOvershootKiB) << "resident grew by " << (peak >> 10) << " MiB";
  }
}

// Scripts that hold more than their run may use, each in its own way, end as out of memory
// soon after passing the budget; a script that only makes garbage runs to its end. Each run
// gives its memory back, and the next run on the thread works.
TEST(Runtime, RunsEndAtTheirMemoryBudgetAndGiveTheMemoryBack) {
  NewRuntime();  // the thread's context
  const int arena = ThreadArena();
  if (!ArenaBytes(arena)) GTEST_SKIP() << "the program runs without jemalloc, so only the heap limit bounds a run";
  constexpr uint64_t kBudget = 256 << 20;
  // The arena refuses what would pass the budget, whatever the load, so a run holds at most
  // its budget and the few MiB it gets to end in; untouched array buffers are allocated at tens
  // of GB/s, so a check after the fact overshoots by hundreds of MiB.
  constexpr uint64_t kMostOvershoot = 8 << 20;
  constexpr uint64_t kMostLeftOver = 16 << 20;
  struct Case {
    const char* name;
    const char* source;
    bool ends_out_of_memory;
  };
  const Case cases[] = {
      {"array buffers", "let a = []; while (true) a.push(new ArrayBuffer(64 << 20));", true},
      {"typed arrays", "let a = []; while (true) a.push(new Float64Array(1 << 20).fill(1.5));", true},
      {"string bomb", "let s = 'bomb'; while (true) { s += s; s.indexOf('!'); }", true},
      {"strings kept", "let a = []; for (let i = 0; ; i++) { const s = ('y' + i).repeat(1 << 18); s.indexOf('!'); a.push(s); }", true},
      {"array of objects", "let a = []; while (true) a.push({n: a.length, s: 'item ' + a.length, l: [a.length]});", true},
      {"promise jobs", "let a = []; const more = () => { a.push(new Uint8Array(16 << 20).fill(2)); Promise.resolve().then(more); }; more();", true},
      {"garbage only", "for (let i = 0; i < 24; i++) new Uint8Array(64 << 20).fill(3);", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = *ArenaBytes(arena);
    const uint64_t committed_before = ScriptsMemoryCommitted();
    PeakSampler grown([&] { return static_cast<int64_t>(ArenaBytes(arena).value_or(0)) - static_cast<int64_t>(before); });
    {
      auto rt = NewRuntime();
      rt->SetMemoryBudget(kBudget);
      auto r = rt->Evaluate(c.source, "memory.js");
      if (r.ok()) r = rt->RunLoop();
      if (c.ends_out_of_memory) {
        ExpectOutOfItsBudget(*rt, r);
      } else {
        EXPECT_TRUE(r.ok()) << r.error.message();
        EXPECT_FALSE(rt->OutOfMemory());
      }
    }
    const int64_t peak = grown.Stop();
    EXPECT_LT(peak, static_cast<int64_t>(kBudget + kMostOvershoot)) << "peak " << (peak >> 20) << " MiB";
    uint64_t after = *ArenaBytes(arena);
    EXPECT_LT(after, before + kMostLeftOver) << "held " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
    // The pages it freed are given back too, not only no longer in use.
    const uint64_t committed = ScriptsMemoryCommitted();
    EXPECT_LT(committed, committed_before + kMostLeftOver)
        << "committed " << (committed_before >> 20) << " MiB before, " << (committed >> 20) << " MiB after";
    auto next = NewRuntime();
    Notes notes;
    notes.Install(*next);
    EXPECT_TRUE(next->Evaluate("note(String(new ArrayBuffer(32 << 20).byteLength + 'x'.repeat(1000).length))", "next.js").ok());
    ASSERT_EQ(notes.values.size(), 1u);
    EXPECT_EQ(notes.values[0].AsText(), std::to_string((32 << 20) + 1000));
  }
}

// The scripts' shared budget set to what the script arenas hold now and some more, for one
// test; the service's own is put back at its end.
struct SharedBudget {
  explicit SharedBudget(uint64_t more) { SetScriptsMemoryBudget(idle + more); }
  ~SharedBudget() { SetScriptsMemoryBudget(saved); }
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;
  const uint64_t saved = ScriptsMemoryBudget();
  const uint64_t idle = ScriptsMemoryCommitted();
};

// Runs on several threads, each within its own budget, share one budget for all scripts: the
// runs that would take the script arenas past it together end out of memory, and the others
// and the next runs work.
TEST(Runtime, RunsTogetherStayWithinTheScriptsSharedBudget) {
  NewRuntime();
  if (!ArenaBytes(ThreadArena())) GTEST_SKIP() << "the program runs without jemalloc, so only the heap limit bounds a run";
  constexpr uint64_t kEach = 256 << 20;
  constexpr uint64_t kShared = 384 << 20;
  constexpr int kRuns = 4;
  // What each run may take past the budgets to end in, and the slack of the idle arenas.
  constexpr uint64_t kMostOvershoot = kRuns * (4 << 20) + (8 << 20);
  const SharedBudget shared(kShared);
  const uint64_t idle = shared.idle;
  PeakSampler committed([] { return static_cast<int64_t>(ScriptsMemoryCommitted()); });
  std::atomic<int> out_of_memory{0};
  std::atomic<int> over_shared{0};
  std::atomic<int> next_ok{0};
  // The runs hold what they took until all have ended, so that they overlap however the
  // threads are scheduled: together they pass the shared budget.
  std::latch ended(kRuns);
  const std::string own_text = "out of memory: the script used more than 256 MiB";
  const std::string shared_text = "out of memory: the scripts running together use more than the shared budget of " +
                                  std::to_string((idle + kShared) >> 20) + " MiB (this run: ";
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&] {
      {
        auto rt = Runtime::New();
        if (!rt) {
          ended.count_down();
          return;
        }
        (*rt)->SetMemoryBudget(kEach);
        auto r = (*rt)->Evaluate("let a = []; while (true) { const b = new Uint8Array(16 << 20); b.fill(1); a.push(b); }",
                                 "eat.js");
        auto abort = (*rt)->TakeAbort();
        if (r.outcome == Outcome::kAborted && (*rt)->OutOfMemory() && abort &&
            std::holds_alternative<base::Error>(*abort)) {
          const std::string& text = std::get<base::Error>(*abort).message();
          if (text == own_text) out_of_memory++;
          if (text.starts_with(shared_text) && text.ends_with(" MiB)")) {
            out_of_memory++;
            over_shared++;
          }
        }
        ended.arrive_and_wait();
      }
      auto next = Runtime::New();
      if (next && (*next)->Evaluate("if (new Uint8Array(8 << 20).fill(2)[5] !== 2) throw 1;", "next.js").ok()) next_ok++;
    });
  }
  for (auto& t : threads) t.join();
  const int64_t peak = committed.Stop();
  EXPECT_EQ(out_of_memory.load(), kRuns);
  // Those refused for the shared budget say so, not that they passed their own.
  EXPECT_GE(over_shared.load(), 1);
  EXPECT_EQ(next_ok.load(), kRuns);
  EXPECT_LE(peak, static_cast<int64_t>(idle + kShared + kMostOvershoot))
      << "peak " << (peak >> 20) << " MiB, idle " << (idle >> 20) << " MiB";
}

// Runs that took much, dropped it and went on (so that their arenas keep the freed pages) do
// not starve a run that comes later: before it is refused for the shared budget, those pages
// go back to the system.
TEST(Runtime, PagesThatOtherRunsFreedGoBackBeforeARunIsRefused) {
  NewRuntime();
  if (!ArenaBytes(ThreadArena()) || !ArenaCommitted(ThreadArena())) GTEST_SKIP() << "the script arenas are not counted";
  const SharedBudget shared(512 << 20);
  std::latch kept(2);
  std::latch asked(1);
  std::atomic<uint64_t> freed_but_kept{0};
  auto sleeper = [&] {
    auto rt = Runtime::New();
    ASSERT_TRUE(rt.has_value());
    (*rt)->SetMemoryBudget(256 << 20);
    // Takes 200 MiB in pieces and drops them: freed, the pages stay with the arena.
    auto r = (*rt)->Evaluate("let a = []; for (let i = 0; i < 25; i++) a.push(new Uint8Array(8 << 20).fill(1)); a = null;",
                             "sleeper.js");
    EXPECT_TRUE(r.ok()) << r.error.message();
    // A collection that does not give the pages back, as the engine's own ones do.
    JSContext* cx = (*CurrentThreadContext())->cx;
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
    const int arena = ThreadArena();
    const uint64_t committed = *ArenaCommitted(arena);
    const uint64_t active = *ArenaBytes(arena);
    freed_but_kept.fetch_add(committed > active ? committed - active : 0);
    kept.count_down();
    asked.wait();  // the run goes on holding its arena while the next one asks
  };
  std::thread a(sleeper), b(sleeper);
  kept.wait();
  // The two arenas keep what they freed: together more than the shared budget leaves.
  EXPECT_GT(freed_but_kept.load(), uint64_t{300} << 20);
  bool ok = false;
  std::string why;
  std::thread asker([&] {
    auto rt = Runtime::New();
    ASSERT_TRUE(rt.has_value());
    (*rt)->SetMemoryBudget(256 << 20);
    auto r = (*rt)->Evaluate("let a = []; for (let i = 0; i < 25; i++) a.push(new Uint8Array(8 << 20).fill(2));", "asker.js");
    ok = r.ok();
    if (auto abort = (*rt)->TakeAbort(); abort && std::holds_alternative<base::Error>(*abort)) {
      why = std::get<base::Error>(*abort).message();
    }
  });
  asker.join();
  asked.count_down();
  a.join();
  b.join();
  EXPECT_TRUE(ok) << why;
}

TEST(Runtime, TheScriptsShareTheServiceMemoryLessAReserve) {
  struct Case {
    uint64_t service;
    uint64_t scripts;
  };
  constexpr uint64_t MiB = 1 << 20;
  const Case cases[] = {
      {512 * MiB, 256 * MiB},            // the least reserve
      {2048 * MiB, 1536 * MiB},          // a quarter
      {64 * 1024 * MiB, 60 * 1024 * MiB},  // the most reserve
      {300 * MiB, 150 * MiB},            // too little for the reserve: half
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptsBudgetFor(c.service), c.scripts) << c.service / MiB;
  EXPECT_GT(ServiceMemory(), 0u);
  EXPECT_LE(ScriptsMemoryBudget(), ServiceMemory());
}

TEST(Runtime, FinishedRunsAreReclaimed) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine, so resident size says nothing here (its
  // leak check at exit covers the runs instead).
  GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
#endif
  auto run = [] {
    auto rt = Runtime::New();
    ASSERT_TRUE(rt.has_value());
    (*rt)->SetGlobal("f", HostValue::Function([](Args&) { return HostValue(HostRecord{{"a", HostList{1, 2, 3}}}); }));
    auto r = (*rt)->Evaluate("var keep = []; for (var i = 0; i < 200; i++) keep.push({i: i, s: 'x' + i, v: f()});", "m.js");
    ASSERT_TRUE(r.ok()) << r.error.message();
  };
  for (int i = 0; i < 200; ++i) run();
  long before = ResidentKiB();
  for (int i = 0; i < 3000; ++i) run();
  long grown = ResidentKiB() - before;
  EXPECT_LT(grown, 48 * 1024) << "resident memory grew by " << grown << " KiB over 3000 runs";
}

}  // namespace
}  // namespace skrivo::engine
