/*
 * Runs short scripts through the engine and compares the returned status with the JSON log lines
 * the run leaves behind. The first two tests build an engine of their own with a discarding logger
 * to check its configuration; the others share a fixture whose engine, logger and capture they
 * adjust before a run. Hooks and extensions are set on the engine first and take effect in the
 * runs that follow, so several tests change a hook and run again. Scripts log 'never' at places
 * that must not be reached.
 */
#include "skrivo/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "skrivo/engine_test_util.h"
#include "skrivo/host/runtime.h"

namespace skrivo {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;

// Repeats the text of kTimedOutMessage in the engine, so a change of that message has to be made
// here too.
constexpr std::string_view kTimedOut = "script execution timed out: run loop halted";

// The fields are checked in a fixed order and the first unset one is named, giving for example
// "SkrivoEngine misconfigured: Logger is nil".
TEST(SkrivoEngineConfig, RunNamesTheFirstUnsetField) {
  struct Case {
    const char* field;
    std::function<void(SkrivoEngine&)> unset;
  };
  // The first two cases unset two fields at once to pin the order: Logger is reported before
  // OnSecretNeeded, and OnModuleRegistryNeeded before OnSlackConfigNeeded.
  const Case cases[] = {
      {"Logger", [](SkrivoEngine& e) { e.Logger = nullptr; e.OnSecretNeeded = nullptr; }},
      {"OnModuleRegistryNeeded", [](SkrivoEngine& e) { e.OnModuleRegistryNeeded = nullptr; e.OnSlackConfigNeeded = nullptr; }},
      {"OnUserAgentNeeded", [](SkrivoEngine& e) { e.OnUserAgentNeeded = nullptr; }},
      {"OnScriptStarted", [](SkrivoEngine& e) { e.OnScriptStarted = nullptr; }},
      {"OnSecretNeeded", [](SkrivoEngine& e) { e.OnSecretNeeded = nullptr; }},
      {"OnSMTPConfigNeeded", [](SkrivoEngine& e) { e.OnSMTPConfigNeeded = nullptr; }},
      {"OnTwilioConfigNeeded", [](SkrivoEngine& e) { e.OnTwilioConfigNeeded = nullptr; }},
      {"OnSlackConfigNeeded", [](SkrivoEngine& e) { e.OnSlackConfigNeeded = nullptr; }},
  };
  for (const Case& c : cases) {
    // A new engine for each case keeps the fields unset by one case from showing up in the next.
    SkrivoEngine e = NewSkrivoEngine(scribbet::NewDiscard());
    c.unset(e);
    auto s = e.Run(base::Background(), "id", "name", "", 0ns);
    ASSERT_FALSE(s.has_value()) << c.field;
    EXPECT_EQ(s.error().message(), std::string("SkrivoEngine misconfigured: ") + c.field + " is nil");
  }
  // Optional hooks may be unset.
  SkrivoEngine e = NewSkrivoEngine(scribbet::NewDiscard());
  e.OnTelegramNotify = nullptr;
  e.OnVFSByNameNeeded = nullptr;
  e.OnFerroxClientNeeded = nullptr;
  // All three optional hooks are null at this point, and the run still has to succeed.
  EXPECT_TRUE(e.Run(base::Background(), "id", "name", "1 + 1", 0ns).has_value());
}

// Most default hooks are set but answer with an error, so a new engine passes the check for unset
// fields and a script only notices a lacking service when it uses it.
TEST(SkrivoEngineConfig, DefaultHooksAnswerAsUnconfigured) {
  SkrivoEngine e = NewSkrivoEngine(scribbet::NewDiscard());
  ASSERT_TRUE(e.Logger);
  auto registry = e.OnModuleRegistryNeeded();
  ASSERT_TRUE(registry.has_value());
  // Success with a null registry means that the host supplies none, which differs from the error
  // the other providers return.
  EXPECT_EQ(*registry, nullptr);
  EXPECT_EQ(e.OnUserAgentNeeded(), "skrivo");
  e.OnScriptStarted();
  EXPECT_EQ(e.OnTelegramNotify("hi").error().message(), "Telegram notifications not configured");
  auto vfs = e.OnVFSByNameNeeded("x");
  ASSERT_FALSE(vfs.has_value());
  EXPECT_EQ(vfs.error().message(), "VFS provider not configured");
  EXPECT_EQ(e.OnSecretNeeded("x").error().message(), "secret provider not configured");
  EXPECT_EQ(e.OnSMTPConfigNeeded().error().message(), "SMTP not configured");
  EXPECT_EQ(e.OnTwilioConfigNeeded().error().message(), "Twilio not configured");
  EXPECT_EQ(e.OnSlackConfigNeeded().error().message(), "Slack not configured");
  // This hook is the exception and starts out unset.
  EXPECT_FALSE(e.OnFerroxClientNeeded);
  EXPECT_TRUE(e.CurrentUser.empty());
}

// The expected text serves twice: as the error returned to the caller and as the error field of
// the run's final log entry.
TEST_F(EngineTest, EachOutcomeHasItsMessageAndFinalEntry) {
  struct Case {
    const char* name;
    const char* source;
    std::chrono::nanoseconds timeout;
    std::string want;  // "" for success
  };
  // Some cases pin rules that are easy to break. A host abort and Exit pass through the script's
  // own catch handlers. Exit(0) from a timer ends the loop but does not turn an earlier failure
  // into success: the ReferenceError at column 31, where nope() stands, remains the result. An
  // exception thrown inside a timer callback does not fail the run.
  const Case cases[] = {
      {"success", "var x = 1 + 1;", 0ns, ""},
      {"uncaught exception", "var a = 1;\nnope();", 0ns, "ReferenceError: nope is not defined at script-7:2:1"},
      {"exit 0", "Log('a'); Exit(0); Log('never');", 0ns, ""},
      {"exit without code", "Exit();", 0ns, ""},
      {"exit 3", "Exit(3); Log('never');", 0ns, "script called Exit(3)"},
      {"busy loop timeout", "for (;;) {}", 300ms, std::string(kTimedOut)},
      {"timeout in a timer callback", "setTimeout(() => { for (;;) {} }, 1);", 300ms, std::string(kTimedOut)},
      {"interval outlives the timeout", "setInterval(() => {}, 5);", 300ms, std::string(kTimedOut)},
      {"host abort", "try { HostAbortWith('boom') } catch (e) {} Log('never');", 0ns,
       "scripting engine recovered from: boom"},
      {"exit 4 from a timer", "setTimeout(() => Exit(4), 1); setTimeout(() => Log('never'), 50);", 0ns,
       "script called Exit(4)"},
      {"exit 0 from a timer ends the loop", "setTimeout(() => Exit(0), 1); setTimeout(() => Log('never'), 50);", 0ns, ""},
      {"exit 0 keeps an earlier failure", "setTimeout(() => Exit(0), 1); nope();", 0ns,
       "ReferenceError: nope is not defined at script-7:1:31"},
      {"a timer's exception is dropped", "setTimeout(() => { throw new Error('x') }, 1);", 0ns, ""},
      {"compile error", "var = 1;", 0ns, "SyntaxError: missing variable name at script-7:1:4"},
      {"exit 5 inside an async function", "async function f() { await null; Exit(5); } f(); Log('a');", 0ns,
       "script called Exit(5)"},
      {"exit 6 before an await", "(async () => { Exit(6); })().catch(() => Log('never')); Log('never');", 0ns,
       "script called Exit(6)"},
  };
  for (const Case& c : cases) {
    // Each case gets an empty capture attached to the same logger, so the count of final entries
    // below covers one run only.
    capture_ = std::make_shared<testing::LineCapture>();
    ASSERT_TRUE(logger_->Reconfigure({scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                                      scribbet::OptIOWriter(capture_)})
                    .has_value());
    auto started = std::chrono::steady_clock::now();
    auto s = Run(c.source, c.timeout);
    EXPECT_EQ(ErrorText(s), c.want) << c.name;
    // The bound is loose on purpose of the check: a 300 ms timeout has to stop the script well
    // within 5 s, even on a slow machine.
    if (c.timeout > 0ns) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
    auto final = LinesOf("execOne");
    // A run writes exactly one final entry, whether it succeeds, fails, exits or times out.
    ASSERT_EQ(final.size(), 1u) << c.name;
    EXPECT_EQ(final[0]["level"], c.want.empty() ? "info" : "error") << c.name;
    // A successful run may lack the error field, which then reads as empty and matches the empty
    // expected text.
    EXPECT_EQ(final[0].value("error", ""), c.want) << c.name;
    EXPECT_TRUE(Comments("Log").size() <= 1) << c.name;
    for (auto& l : LinesOf("Log")) EXPECT_NE(l["comment"], "never") << c.name;
  }
}

// The order matters here: the entry of Exit comes directly before the final one.
TEST_F(EngineTest, ExitWithACodeLogsAnErrorBeforeTheFinalEntry) {
  EXPECT_EQ(ErrorText(Run("Exit(3)")), "script called Exit(3)");
  auto lines = Lines();
  // Guards the index below, as size() - 2 would wrap around with fewer than two lines.
  ASSERT_GE(lines.size(), 2u);
  auto& exit = lines[lines.size() - 2];
  EXPECT_EQ(exit["fn"], "Exit");
  EXPECT_EQ(exit["level"], "error");
  EXPECT_EQ(exit["comment"], "script called Exit(3)");
  EXPECT_EQ(lines.back()["fn"], "execOne");
}

// The recovery point uses one text for both its log entry and the result of the run, so the two
// must match.
TEST_F(EngineTest, HostAbortLogsADebugRecoverEntry) {
  EXPECT_EQ(ErrorText(Run("HostAbortWith('disk gone')")), "scripting engine recovered from: disk gone");
  auto recover = LinesOf("recover");
  ASSERT_EQ(recover.size(), 1u);
  EXPECT_EQ(recover[0]["level"], "debug");
  EXPECT_EQ(recover[0]["comment"], "scripting engine recovered from: disk gone");
}

// With a timeout of 0 nothing but the cancellation can end this endless loop. The caller's plain
// cancellation is reported with the same message as a timeout.
TEST_F(EngineTest, CancellingTheCallerStopsTheRunWithTheTimeoutMessage) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  // The delay gives the script time to enter its loop, so that the cancellation meets running
  // code.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto s = Run("for (;;) {}", 0ns, ctx);
  // The thread has to be joined before it goes out of scope, because destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  EXPECT_EQ(ErrorText(s), kTimedOut);
}

// Exit(0) in the top-level code stops only that code: 'never' is not logged, but timers already
// scheduled still run. This differs from Exit(0) inside a timer callback, which ends the loop.
TEST_F(EngineTest, TimersRunInOrderAfterTheTopLevelCode) {
  ASSERT_TRUE(Run("setTimeout(() => Log('t40'), 40);"
                  "setTimeout(() => Log('t1'), 1);"
                  "setImmediate(() => Log('immediate'));"
                  "Promise.resolve().then(() => Log('promise'));"
                  "setTimeout(() => Log('after exit'), 20);"
                  "Log('top'); Exit(0); Log('never');")
                  .has_value());
  // Promise callbacks come before the immediate, and the timers follow by their delay of 1, 20 and
  // 40 ms, not by the order in which they were set.
  EXPECT_EQ(Comments("Log"), (std::vector<std::string>{"top", "promise", "immediate", "t1", "after exit", "t40"}));
}

TEST_F(EngineTest, LogLinesCarryTheScriptIdentity) {
  // Log without an argument writes "undefined", percent signs are not treated as a format, and an
  // object is logged through its toString. The throw turns a return value other than true into a
  // failed run.
  ASSERT_TRUE(Run("Log(); Log.Warn('x'); Log.Trace('100%s done %d'); Log.Error({toString() { return 'obj' }});"
                  "if (Log.Debug('d') !== true) throw 'bad result';")
                  .has_value());
  auto lines = LinesOf("Log");
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& l : lines) {
    EXPECT_EQ(l["service"], "movrit-job");
    EXPECT_EQ(l["subsystem"], "scripting");
    EXPECT_EQ(l["scriptId"], "script-7");
    EXPECT_EQ(l["scriptName"], "nightly copy");
    seen.emplace_back(l["level"], l["comment"]);
  }
  // Pairs of level and comment are compared in call order; plain Log writes at info level.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"info", "undefined"}, {"warn", "x"}, {"trace", "100%s done %d"}, {"error", "obj"}, {"debug", "d"}}));
  auto final = LinesOf("execOne");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0]["scriptId"], "script-7");
  EXPECT_EQ(final[0]["scriptName"], "nightly copy");
  EXPECT_TRUE(final[0].contains("latencySec"));
}

TEST_F(EngineTest, InformationFunctions) {
  std::vector<HostValue> seen;
  // The extension stays registered on the engine, so the second run below can call note as well.
  // It writes into the local vector by reference, which therefore has to outlive both runs.
  engine_.AddExtension([&](Runtime& rt) {
    rt.SetGlobal("note", HostValue::Function([&](Args& a) {
      seen.push_back(a.Export(0));
      return HostValue();
    }));
  });
  // The unary plus asks for the remaining time as a number of nanoseconds, while String asks for
  // its text form.
  ASSERT_TRUE(Run("note(ScriptID()); note(ScriptName()); note(ExecutionTimeout());"
                  "note(+ExecutionTimeLeft()); note(String(ExecutionTimeLeft()))",
                  1900ms)
                  .has_value());
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].AsText(), "script-7");
  EXPECT_EQ(seen[1].AsText(), "nightly copy");
  EXPECT_EQ(seen[2].AsInt(), 1);  // 1.9 s gives 1 whole second
  // The number can arrive as an integer or as a floating-point value, so both are accepted.
  double left_ns = seen[3].IsInt() ? static_cast<double>(seen[3].AsInt()) : seen[3].AsFloat();
  EXPECT_GT(left_ns, 0.5e9);
  // The time left counts down to a deadline in whole seconds: a timeout of 1.9 s leaves at most 1
  // s here, although the run itself may last longer.
  EXPECT_LE(left_ns, 1e9);
  // Less than a second is left by now, so the text is in milliseconds.
  EXPECT_TRUE(seen[4].AsText().ends_with("ms")) << seen[4].AsText();

  seen.clear();
  ASSERT_TRUE(Run("note(ExecutionTimeout()); note(String(ExecutionTimeLeft()))").has_value());
  // Without a timeout the script sees 9999999 seconds, which is 2777 hours, 46 minutes and 39
  // seconds and explains the prefix checked next.
  EXPECT_EQ(seen[0].AsInt(), 9999999);
  EXPECT_TRUE(seen[1].AsText().starts_with("2777h")) << seen[1].AsText();
}

// The script is told whole seconds, but the interrupt uses the full duration. An interrupt after
// the rounded 1 s would fail the lower bound of 1500 ms.
TEST_F(EngineTest, ATimeoutWithAFractionStillInterruptsAtTheExactDuration) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorText(Run("for (;;) {}", 1500ms)), kTimedOut);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
}

// A failing secret hook does not end the run: the script receives an empty string, the hook's
// error is logged under GetSecret, and the next statement still executes.
TEST_F(EngineTest, GetSecret) {
  std::vector<HostValue> seen;
  engine_.AddExtension([&](Runtime& rt) {
    rt.SetGlobal("note", HostValue::Function([&](Args& a) {
      seen.push_back(a.Export(0));
      return HostValue();
    }));
  });
  ASSERT_TRUE(Run("note(GetSecret('db')); Log('goes on')").has_value());
  EXPECT_EQ(seen.at(0).AsText(), "");
  EXPECT_EQ(Comments("GetSecret"), std::vector<std::string>{"secret provider not configured"});
  EXPECT_EQ(Comments("Log"), std::vector<std::string>{"goes on"});

  // Replacing the hook between two runs is enough for the next run to use the new one.
  engine_.OnSecretNeeded = [](std::string_view name) -> base::Result<std::string> {
    if (name == "db") return std::string("s3cr3t");
    return base::Fail(base::Errorf("secret {} not found", name));
  };
  seen.clear();
  ASSERT_TRUE(Run("note(GetSecret('db')); note(GetSecret('other'))").has_value());
  EXPECT_EQ(seen.at(0).AsText(), "s3cr3t");
  EXPECT_EQ(seen.at(1).AsText(), "");
  // The whole JSON line is searched, so the value of a secret may not turn up in any field.
  for (auto& l : Lines()) EXPECT_EQ(l.dump().find("s3cr3t"), std::string::npos);
}

// A failed lookup ends the run as a host abort, so the statement after the constructor is not
// reached. The message repeats the call with its argument in front of the hook's error.
TEST_F(EngineTest, VirtualFSByNameFollowsItsHook) {
  EXPECT_EQ(ErrorText(Run("var fs = new VirtualFSByName('backup'); Log('never')")),
            "scripting engine recovered from: new VirtualFSByName(\"backup\"): VFS provider not configured");
  // With the hook unset the global is not installed. The typeof test can tell without throwing,
  // whereas a direct call gives a ReferenceError.
  engine_.OnVFSByNameNeeded = nullptr;
  EXPECT_EQ(ErrorText(Run("if (typeof VirtualFSByName !== 'undefined') throw 'installed'")), "");
  EXPECT_NE(ErrorText(Run("VirtualFSByName('x')")).find("ReferenceError"), std::string::npos);
}

// Two different failures are kept apart: no hook at all means the support is not available, while
// a hook that returns an empty std::any means the client is not. The type can be given as the
// constant or as its text.
TEST_F(EngineTest, FerroxWithoutAClientGetterEndsTheRun) {
  EXPECT_EQ(ErrorText(Run("new VirtualFS(VfsTypeFERROX, 'ferrox://remote/', '')")),
            "scripting engine recovered from: kavel: FERROX support not available (GetFerroxClient not configured)");
  engine_.OnFerroxClientNeeded = [] { return std::any(); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://remote/', '')")),
            "scripting engine recovered from: kavel: FERROX client not available");
}

TEST_F(EngineTest, ExtensionsRunInOrderAfterTheBuiltInsAndMayReplaceThem) {
  std::vector<std::string> order;
  engine_.AddExtension([&](Runtime& rt) {
    // Looks up a built-in global to show that the built-ins are in place before the first
    // extension runs.
    order.push_back(rt.GetGlobal("GetSecret").AsScriptRef() ? "A saw GetSecret" : "A");
    rt.SetGlobal("Log", HostValue::Function([&](Args& a) {
      order.push_back("own Log " + a.Text(0));
      return HostValue();
    }));
  });
  // A null extension is skipped, and those registered after it still run.
  engine_.AddExtension(nullptr);
  engine_.AddExtension([&](Runtime&) { order.push_back("B"); });
  ASSERT_TRUE(Run("Log('hi')").has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"A saw GetSecret", "B", "own Log hi"}));
  // The built-in Log writes the entries under this name, so none may appear once the extension has
  // replaced it.
  EXPECT_TRUE(LinesOf("Log").empty());
}

// A C++ exception from an extension is caught and becomes the result through its what() text.
// Extensions run before the top-level code, so the script does not start.
TEST_F(EngineTest, AFailingExtensionEndsTheRunAtTheRecoveryPoint) {
  engine_.AddExtension([](Runtime&) { throw std::runtime_error("extension broke"); });
  EXPECT_EQ(ErrorText(Run("Log('never')")), "scripting engine recovered from: extension broke");
  EXPECT_TRUE(LinesOf("Log").empty());
  EXPECT_EQ(LinesOf("recover").size(), 1u);
}

TEST_F(EngineTest, RequireUsesTheHostsRegistry) {
  auto registry = std::make_shared<ModuleRegistry>();
  // The loader returns a record, which the script receives as the result of require and reads like
  // an object.
  registry->RegisterNativeModule("config", [](Runtime&) { return HostValue(HostRecord{{"env", "prod"}}); });
  engine_.OnModuleRegistryNeeded = [registry]() -> base::Result<ModuleRegistryPtr> { return registry; };
  ASSERT_TRUE(Run("Log(require('config').env)").has_value());
  EXPECT_EQ(Comments("Log"), std::vector<std::string>{"prod"});
  // An error of the hook keeps the default registry.
  engine_.OnModuleRegistryNeeded = []() -> base::Result<ModuleRegistryPtr> { return base::Fail(base::Error("no")); };
  // The module exists only in the host's registry, so failing to find it proves that the run fell
  // back to the default one.
  EXPECT_NE(ErrorText(Run("require('config')")).find("Cannot find module 'config'"), std::string::npos);
}

TEST_F(EngineTest, HooksAreCalledOnTheCallersThreadBeforeTheScript) {
  // A default thread id matches no running thread, so the comparison below also fails if the hook
  // was not called.
  std::thread::id started_on;
  engine_.OnScriptStarted = [&] { started_on = std::this_thread::get_id(); };
  ASSERT_TRUE(Run("1").has_value());
  EXPECT_EQ(started_on, std::this_thread::get_id());
}

// All threads share one engine and one logger. With 8 threads and 10 runs each, 80 runs have to
// succeed and leave 80 final entries.
TEST_F(EngineTest, ManyRunsAtOnceOnSeveralThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto s = engine_.Run(base::Background(), "id-" + std::to_string(t), "n",
                             "var s = 0; setTimeout(() => { s += 1 }, 1); Log('x')", 0ns);
        // The threads only count their successes in an atomic; the checks happen on the main
        // thread after all of them are joined.
        if (s) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(LinesOf("execOne").size(), 80u);
}

}  // namespace
}  // namespace skrivo
