// Script-level tests of Exit, ToDate, NumToStrPad, Sleep and the identifiers.
#include <thread>

#include "skrivo/script_test_fixture.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Runs short scripts through the fixture and checks what they leave behind: the value of an
// expression, the lines written with Out, and the log comments of one function at one level. Eval
// serves the checks of values, Run those that need the status of a whole run. The tests of
// stopping end a run or its waits from a second thread or by a time-out and measure how soon that
// takes effect, so they depend on real time.
class MiscFunctionsTest : public ScriptTest {};

TEST_F(MiscFunctionsTest, ExitEndsTheRunWithItsCode) {
  struct Case {
    std::string call;
    std::string want;  // the run's error, "" for success
  };
  // Null and undefined count as 0, and the text '7' is read as the number 7. The last case would
  // write 'caught' if Exit were raised as an exception that a script can handle.
  const Case cases[] = {
      {"Exit()", ""},
      {"Exit(null)", ""},
      {"Exit(undefined)", ""},
      {"Exit(0)", ""},
      {"Exit(3)", "script called Exit(3)"},
      {"Exit('7')", "script called Exit(7)"},
      {"try { Exit(4) } catch (e) { Out('caught') }", "script called Exit(4)"},
  };
  for (const Case& c : cases) {
    base::Status st = Run(c.call + "; Out('after')");
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.want) << c.call;
  }
  EXPECT_TRUE(Outs().empty());  // nothing after Exit runs, and it cannot be caught
}

TEST_F(MiscFunctionsTest, ToDate) {
  // The fraction of a millisecond is dropped: 86400000.9 becomes 86400000, exactly one day after
  // the epoch.
  EXPECT_EQ(Eval("ToDate(86400000.9).toISOString()"), json("1970-01-02T00:00:00.000Z"));
  EXPECT_EQ(Eval("ToDate('2024-02-29').getTime()"), json(1709164800000));
  EXPECT_EQ(Eval("ToDate(new Date(5)) instanceof Date"), json(true));
  // Day-first text is refused. The function called on the spot returns the caught message, so that
  // Eval has a value to compare.
  EXPECT_EQ(Eval("(() => { try { ToDate('29/02/2024') } catch (e) { return e.message } })()"),
            json("ToDate: cannot convert this value to a date; pass a Date, a TimeStamp from a listing or "
                 "stat, or epoch "
                 "milliseconds"));
  // In JavaScript new Date(null) is the epoch; ToDate throws instead, so a missing value does not
  // turn into 1970.
  EXPECT_EQ(Eval("(() => { try { ToDate(null) } catch (e) { return 'threw' } })()"), json("threw"));
}

// Dates outside the system clock's 1677-2262 come back as they went in, as far as a script
// Date reaches; epoch milliseconds beyond that are not a date.
TEST_F(MiscFunctionsTest, ToDateCoversEveryDateAScriptCanWrite) {
  EXPECT_EQ(Eval("ToDate('0999-01-02').toISOString()"), json("0999-01-02T00:00:00.000Z"));
  EXPECT_EQ(Eval("ToDate('0001-01-01T00:00:00Z').toISOString()"), json("0001-01-01T00:00:00.000Z"));
  EXPECT_EQ(Eval("ToDate('9999-12-31T23:59:59.999Z').toISOString()"), json("9999-12-31T23:59:59.999Z"));
  EXPECT_EQ(Eval("ToDate(new Date(Date.UTC(3000, 0, 1))).toISOString()"), json("3000-01-01T00:00:00.000Z"));
  // A script Date reaches 8.64e15 ms, 100 million days, to either side of the epoch; both ends
  // themselves must still be accepted.
  EXPECT_EQ(Eval("ToDate(new Date(-8.64e15)).getTime()"), json(-8640000000000000));
  EXPECT_EQ(Eval("ToDate(-8.64e15).toISOString()"), json("-271821-04-20T00:00:00.000Z"));
  EXPECT_EQ(Eval("ToDate(8.64e15).getTime()"), json(8640000000000000));
  // Before 1970 the count is negative and the fraction is cut towards zero: midnight less 1.5 ms
  // becomes midnight less 1 ms, hence .999. Rounding down would give .998.
  EXPECT_EQ(Eval("ToDate(Date.UTC(1000, 0, 1) - 1.5).toISOString()"), json("0999-12-31T23:59:59.999Z"));
  // The first two lie one millisecond past either end; the last is an invalid Date, whose time is
  // NaN. All get the same message as unreadable text.
  for (const char* beyond : {"8.64e15 + 1", "-8.64e15 - 1", "1e300", "new Date(8.64e15 + 1)"}) {
    EXPECT_EQ(Eval(std::string("(() => { try { return ToDate(") + beyond +
                   ").getTime() } catch (e) { return e.message } })()"),
              json("ToDate: cannot convert this value to a date; pass a Date, a TimeStamp from a listing or "
                   "stat, or epoch milliseconds"))
        << beyond;
  }
}

TEST_F(MiscFunctionsTest, NumToStrPad) {
  struct Case {
    std::string args, want;
  };
  // A positive width pads with zeros on the left and counts the sign, so -7 in 4 places is -007; a
  // negative width pads with spaces on the right. A number longer than the width stays whole, 3.9
  // loses its fraction and 'x' counts as 0.
  const Case cases[] = {
      {"42, 5", "00042"}, {"123456, 3", "123456"}, {"-7, 4", "-007"}, {"7, -4", "7   "},
      {"-7, -4", "-7  "}, {"0, 0", "0"},           {"3.9, 2", "03"},  {"'x', 3", "000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval("NumToStrPad(" + c.args + ")"), json(c.want)) << c.args;
  // Drops the lines logged by the cases above, so that only the trace pair of the next call is
  // compared.
  ClearLines();
  Eval("NumToStrPad(42, 5)");
  EXPECT_EQ(Comments("NumToStrPad", "trace"),
            (std::vector<std::string>{"number/padding: 42/5", "number/padding: 42/5 [done]"}));
}

TEST_F(MiscFunctionsTest, SleepSleepsAndRefusesNonPositiveTimes) {
  EXPECT_EQ(Eval("Sleep(0)"), json(false));
  EXPECT_EQ(Eval("Sleep(-5)"), json(false));
  EXPECT_TRUE(Comments("Sleep").empty());
  auto start = steady_clock::now();
  EXPECT_EQ(Eval("Sleep(1000)"), json(true));
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(990));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(Comments("Sleep", "trace"),
            (std::vector<std::string>{"sleeping for 1000 milliseconds", "sleep func exit [done]"}));
}

TEST_F(MiscFunctionsTest, SleepEndsPromptlyWhenTheRunIsStopped) {
  for (bool by_timeout : {false, true}) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Background());
    // The thread holds its own copy of cancel. In the time-out round it returns at once, leaving
    // the run's time limit as the only thing that can end the sleep.
    std::thread canceller([cancel = cancel, by_timeout] {
      if (by_timeout) return;
      std::this_thread::sleep_for(milliseconds(300));
      cancel();
    });
    auto start = steady_clock::now();
    // A whole-second time-out, so the run's deadline and the end of its context coincide.
    base::Status st =
        Run("Sleep(60000); Out('after')", by_timeout ? milliseconds(1000) : nanoseconds(0), ctx);
    // Takes off the time at which the stop was due, so a time-out round of 1004 ms in all is 4 ms
    // late.
    auto late = steady_clock::now() - start - (by_timeout ? milliseconds(1000) : milliseconds(300));
    // Joined ahead of the ASSERT, which may leave the test: destroying a std::thread that is still
    // joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "script execution timed out: run loop halted");
    // Measured on this machine: about 1 ms after the stop. The bound only guards a gross failure.
    EXPECT_LT(late, seconds(2)) << "late by " << duration_cast<milliseconds>(late).count() << " ms";
    std::cout << (by_timeout ? "timeout" : "cancel") << ": Sleep(60000) ended "
              << duration_cast<microseconds>(late).count() << " us after the stop\n";
  }
  EXPECT_TRUE(Outs().empty());
  // Lines are not cleared between the rounds, so the two debug lines are the total of both.
  EXPECT_EQ(Comments("Sleep", "debug").size(), 2u);
}

// A halt request stops what waits, but the run goes on so the script can finish its work.
TEST_F(MiscFunctionsTest, AHaltEndsWaitsAndChildrenButNotTheRun) {
  auto [halt, request_halt] = base::Context::WithCancel(base::Background());
  // Only the halt context is cancelled later, not the context of the run itself, which is why the
  // script still gets to its last Out.
  configure_ = [halt = halt](RunConfig& cfg) { cfg.Halt = halt; };
  std::thread halter([request_halt = request_halt] {
    std::this_thread::sleep_for(milliseconds(300));
    request_halt();
  });
  auto start = steady_clock::now();
  base::Status st = Run(R"(
    Out(String(Sleep(60000)));
    Out(String(WaitForFile('/no/such/file', 60000)));
    Out(String(Run('sleep 60')));
    Out(String(RunAsync('sleep 60')));
    Out('finished');
  )");
  auto took = steady_clock::now() - start;
  halter.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // A halted Sleep still answers true, while WaitForFile and Run answer false. RunAsync answers
  // true because it reports only the start; the kill of its process shows up in the log.
  EXPECT_EQ(Outs(), (std::vector<std::string>{"true", "false", "false", "true", "finished"}));
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(Comments("Sleep", "debug"),
            (std::vector<std::string>{"task terminated, forcefully exiting sleep cycle"}));
  EXPECT_EQ(Comments("Run", "error"), (std::vector<std::string>{"failed to run process: signal: killed"}));
  auto async = Comments("RunAsync", "debug");
  ASSERT_EQ(async.size(), 2u);
  EXPECT_EQ(async[1], "async process exited with error: signal: killed");
}

bool IsBase62(const std::string& s) {
  // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined
  // behaviour. An empty string passes, so callers check the length as well.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

TEST_F(MiscFunctionsTest, Identifiers) {
  json ids = Eval("[ShortUID(), ShortUID(), LongUID(), UUIDv4(), UUIDv4()]");
  std::string a = ids[0], b = ids[1], l = ids[2], u = ids[3], v = ids[4];
  EXPECT_EQ(a.size(), 27u);
  EXPECT_TRUE(IsBase62(a));
  EXPECT_NE(a, b);
  // K-sortable: the creation second leads, so ids of the same second share their first characters.
  EXPECT_EQ(a.substr(0, 4), b.substr(0, 4));
  EXPECT_EQ(l.size(), 54u);
  EXPECT_TRUE(IsBase62(l));
  EXPECT_EQ(u.size(), 36u);
  EXPECT_NE(u, v);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
  // Index 14 holds the version digit. Index 19 holds the variant, whose top bits 10 leave only 8,
  // 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(u, [&] {
    std::string lower = u;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());
  // A later second sorts after: the leading part is the time since the id epoch.
  EXPECT_LT(std::string("0ujsswThIGTUYm2K8FjOOfXtY1K"), a);
}

}  // namespace
}  // namespace skrivo::testing
