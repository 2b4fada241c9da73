/*
 * Runs loggers through their public interface and checks the lines that arrive at a destination,
 * often an in-memory CaptureWriter passed in with OptIOWriter. Writing an entry only queues its
 * line for the writer thread, so the tests call Flush or Close before they look at the output.
 * BlockingWriter plays a destination that hangs; the stall tests combine it with a second thread
 * to watch the queue fill up and the 3-second limits run out. The last test swaps destinations
 * while eight threads are logging.
 */
#include "scribbet/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "scribbet/test_util.h"
#include "scribbet/testing.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::CaptureWriter;

// Reports a failed result with its error text and then returns null. EXPECT is needed here because
// gtest's ASSERT macros return without a value and compile only in void functions.
LoggerPtr Must(base::Result<LoggerPtr> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

// Parsing throws on text that is not JSON, so a malformed line fails the test just as a wrong name
// does.
std::string ServiceOf(const std::string& line) {
  return nlohmann::json::parse(line)["service"];
}

TEST(Logger, NamesAreSanitised) {
  struct Case {
    std::string in, want;
  };
  // An empty name and a name with nothing left after filtering both become "log". In the fourth
  // input both bytes of the UTF-8 letter after "caf" go, so only ASCII letters count as letters.
  for (const auto& c : std::vector<Case>{{"", "log"},
                                         {"!!!", "log"},
                                         {"my service/1", "myservice1"},
                                         {"caf\xC3\xA9-x_1.2", "caf-x_1.2"},
                                         {"tarvoline-movrit", "tarvoline-movrit"}}) {
    auto out = std::make_shared<CaptureWriter>();
    // The raw destination is chosen because ServiceOf needs the JSON line, not the console text.
    auto log = Must(New(c.in, {OptDestination(DstCustomWriterRaw), OptIOWriter(out)}));
    log->Inf().Write();
    log->Flush();
    // ASSERT stops the test here, since the next line indexes element 0.
    ASSERT_EQ(out->Lines().size(), 1u);
    EXPECT_EQ(ServiceOf(out->Lines()[0]), c.want) << c.in;
  }
}

TEST(Logger, DefaultsToInfoOnStandardErrorAsConsoleText) {
  ::testing::internal::CaptureStderr();
  auto log = Must(New("x"));
  // Debug lies below the default severity info, so this entry must be missing from the exact
  // comparison below.
  log->Dbg().Str("hidden", "1").Write();
  log->Inf().Str("k", "v").Write();
  log->Close();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The time differs on each run, so the 23 characters before the severity are skipped and only
  // spot-checked: a date of 10 characters, a space at index 10, a clock time of 8, a dot at index
  // 19 and three digits of fraction. The length check comes first because substr throws when the
  // start lies past the end.
  ASSERT_GT(err.size(), 23u) << err;
  EXPECT_EQ(err.substr(23), R"( INF > service="x" k="v" )"
                            "\n");
  EXPECT_EQ(err[4], '-');
  EXPECT_EQ(err[10], ' ');
  EXPECT_EQ(err[19], '.');
}

TEST(Logger, ValidationErrors) {
  struct Case {
    std::vector<LoggerOption> opts;
    std::string want;
  };
  // Rows that give a single option leave the other settings at their LoggerConfig defaults, so
  // DstSyslog alone fails on the empty network. The OptSyslog row supplies a network in order to
  // get as far as the address rule.
  const Case cases[] = {
      {{OptSeverity(SeverityNone)}, "severity level must be set, and cannot be set to SeverityNone"},
      {{OptSeverity(static_cast<Severity>(6))}, "severity level must be set to one of the predefined values"},
      {{OptSeverity(static_cast<Severity>(-1))},
       "severity level must be set to one of the predefined values"},
      {{OptDestination(DstFile)}, "log directory must be set when logging to file"},
      {{OptDestination(DstSingleFile)}, "file path must be set when using DstSingleFile; use OptSingleFile"},
      {{OptDestination(DstCustomWriter)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptDestination(DstCustomWriterRaw)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptDestination(DstSyslog)}, "network must be set when logging to syslog"},
      {{OptSyslog("udp", "", "t")}, "address must be set when logging to syslog"},
      {{OptDestination(static_cast<Destination>(9))},
       "log destination must be set to one of the predefined values"},
      // The first failing rule decides.
      {{OptSeverity(SeverityNone), OptDestination(DstFile)},
       "severity level must be set, and cannot be set to SeverityNone"},
  };
  for (const auto& c : cases) {
    auto r = New("x", c.opts);
    // The message may be read only from a failed result, so a success has to end the test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Logger, FailedReconfigureKeepsWritingAsBefore) {
  auto out = std::make_shared<CaptureWriter>();
  auto log =
      Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(out), OptSeverity(SeverityDebug)}));
  // The missing log directory is the one thing wrong here. Had the severity been applied before
  // the check failed, the debug entry below would be filtered out at SeverityError and the line
  // count would be 0.
  auto r = log->Reconfigure({OptIOWriter(out), OptSeverity(SeverityError), OptDestination(DstFile)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "log directory must be set when logging to file");
  log->Dbg().Str("still", "debug").Write();
  log->Flush();
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_THAT(out->Lines()[0], HasSubstr(R"("level":"debug")"));
}

TEST(Logger, ReconfigureWithoutOptionsDropsCallerWriters) {
  auto out = std::make_shared<CaptureWriter>();
  auto copy = std::make_shared<CaptureWriter>();
  // The main destination discards its lines, so a line in copy shows that the multi writer is fed
  // independently of the destination.
  auto log = Must(New("x", {OptDestination(DstDiscard), OptRawMultiWriter(copy)}));
  log->Inf().Str("n", "1").Write();
  log->Flush();
  EXPECT_EQ(copy->Lines().size(), 1u);
  // The discard destination carries over but the multi writer does not, so the second entry leaves
  // the count in copy at 1.
  ASSERT_TRUE(log->Reconfigure({}));
  log->Inf().Str("n", "2").Write();
  log->Flush();
  EXPECT_EQ(copy->Lines().size(), 1u);
  // A custom destination needs its writer again on every call.
  ASSERT_TRUE(log->Reconfigure({OptDestination(DstCustomWriterRaw), OptIOWriter(out)}));
  // The custom destination is carried over from the call before while its writer is not, so even
  // an empty option list fails validation here.
  auto r = log->Reconfigure({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the OptIOWriter setter must be used when logging to custom writer");
}

TEST(Logger, SeverityFiltering) {
  // sev is the threshold, and an entry is enabled when its own level is at or above it. At 3, for
  // example, Inf, Wrn and Err are enabled while Trc and Dbg are not; Err passes at each of the
  // five.
  for (int sev = 1; sev <= 5; ++sev) {
    auto out = std::make_shared<CaptureWriter>();
    auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(out),
                              OptSeverity(static_cast<Severity>(sev))}));
    EXPECT_EQ(log->Trc().Enabled(), sev <= 1);
    EXPECT_EQ(log->Dbg().Enabled(), sev <= 2);
    EXPECT_EQ(log->Inf().Enabled(), sev <= 3);
    EXPECT_EQ(log->Wrn().Enabled(), sev <= 4);
    EXPECT_TRUE(log->Err().Enabled());
    // An entry at SeverityNone is dropped whatever the threshold. An undefined severity such as 7
    // is handled as info instead, so it appears at thresholds 1 to 3 with level "info" and is
    // filtered out at 4 and 5.
    log->Sev(SeverityNone).Str("never", "x").Write();
    log->Sev(static_cast<Severity>(7)).Str("seven", "x").Write();
    log->Flush();
    if (sev <= 3) {
      ASSERT_EQ(out->Lines().size(), 1u) << sev;
      EXPECT_THAT(out->Lines()[0], HasSubstr(R"("level":"info","service":"x","seven":"x")"));
    } else {
      EXPECT_TRUE(out->Lines().empty()) << sev;
    }
  }
}

// Flush delivers what was written and leaves the logger open (it does not close the chain).
TEST(Logger, FlushKeepsTheLoggerUsableCloseStopsIt) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(out)}));
  log->Inf().Str("n", "1").Write();
  log->Flush();
  EXPECT_EQ(out->Lines().size(), 1u);
  log->Inf().Str("n", "2").Write();
  log->Flush();
  EXPECT_EQ(out->Lines().size(), 2u);
  log->Close();
  log->Inf().Str("n", "3").Write();
  // Flush and a second Close on a closed logger have to return without effect, and the entry
  // written in between is discarded, so the count stays at 2.
  log->Flush();
  log->Close();
  EXPECT_EQ(out->Lines().size(), 2u);
  // Reconfigure reopens the closed logger. The same writer keeps its earlier lines, so the new one
  // is the third, at index 2.
  ASSERT_TRUE(log->Reconfigure({OptDestination(DstCustomWriterRaw), OptIOWriter(out)}));
  log->Inf().Str("n", "4").Write();
  log->Flush();
  ASSERT_EQ(out->Lines().size(), 3u);
  EXPECT_THAT(out->Lines()[2], HasSubstr(R"("n":"4")"));
}

TEST(Logger, EntryMadeBeforeSwapWritesIntoItsOwnChain) {
  auto first = std::make_shared<CaptureWriter>();
  auto second = std::make_shared<CaptureWriter>();
  auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(first)}));
  // An entry belongs to the chain that was current when Inf() made it, not to the one current when
  // Write() runs.
  LogEntry early = log->Inf();
  early.Str("k", "early");
  ASSERT_TRUE(log->Reconfigure({OptDestination(DstCustomWriterRaw), OptIOWriter(second)}));
  early.Write();  // the first chain is closed: lost silently
  log->Inf().Str("k", "late").Write();
  log->Flush();
  // The early line must reach neither side: the first writer stays empty, and the exact count of 1
  // on the second leaves room for the late line alone.
  EXPECT_TRUE(first->Lines().empty());
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_THAT(second->Lines()[0], HasSubstr("late"));
}

TEST(Logger, DiscardWritesNothingAnywhere) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Both streams are captured before the logger exists, so output during its construction would be
  // noticed too.
  auto log = NewDiscard();
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(log->Err().Enabled());  // nothing to render for: entries skip formatting
  log->Err().Str("k", "v").Write();
  log->Flush();
  log->Close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Logger, ClosingAStdoutLoggerLeavesStdoutOpen) {
  ::testing::internal::CaptureStdout();
  auto log = Must(New("x", {OptDestination(DstStdout)}));
  log->Inf().Str("k", "v").Write();
  // Close delivers what is still queued, so no Flush is needed before it.
  log->Close();
  // F_GETFD gives -1 for a closed descriptor. The raw write that follows shows that the descriptor
  // also still leads to the captured output.
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_EQ(::write(STDOUT_FILENO, "after\n", 6), 6);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("INF > service=\"x\" k=\"v\" \n"));
  EXPECT_THAT(out, HasSubstr("after\n"));
}

// A caller's writer that blocks until opened.
class BlockingWriter final : public Writer {
 public:
  // Announces its arrival and then holds the calling thread until Open. The wait releases mu_
  // while it sleeps, so the other methods can still take the lock, and the data is appended only
  // afterwards, so a stuck line does not show in Text().
  base::Status Write(std::string_view data) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    text_.append(data);
    return base::Ok();
  }
  // open_ is never cleared, so later writes pass straight through. WaitEntered sleeps on the same
  // condition variable, so notify_one could wake the wrong waiter.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once a first Write has begun, which means the writer thread has taken a line and is
  // inside the destination.
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  // Guards both flags and text_, which the logger's thread and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
  std::string text_;
};

TEST(LoggerStall, CloseReturnsDespiteABlockedDestination) {
  auto stuck = std::make_shared<BlockingWriter>();
  auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(stuck)}));
  log->Inf().Write();
  // Without this wait Close could start before the writer thread is stuck inside Write, and the
  // timing below would measure something else.
  stuck->WaitEntered();
  auto start = std::chrono::steady_clock::now();
  log->Close();  // one stalled flush interval, one stalled watch interval
  auto took = std::chrono::steady_clock::now() - start;
  // Two intervals of 3 seconds make about 6, so the bounds leave a second below and ample room
  // above for a slow machine.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
  // The writer thread is still waiting inside Write after Close gave up on it; opening lets it
  // finish.
  stuck->Open();
}

// More lines than the queue holds, behind a destination that is stuck for a while: the
// logging thread waits for room instead of losing lines, and every line arrives in order.
TEST(LoggerStall, LinesBeyondTheQueueWaitForRoomAndAllArrive) {
  auto slow = std::make_shared<BlockingWriter>();
  auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(slow)}));
  // Must stay larger than the number of lines the queue can hold. Otherwise the logging loop
  // finishes while the destination is stuck and the timeout check below fails.
  constexpr int kLines = 20000;
  // Counts the Write calls that have returned, that is, the lines the logger has accepted.
  std::atomic<int> put{0};
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      log->Inf().Num("i", i).Write();
      put.fetch_add(1);
    }
  });
  slow->WaitEntered();
  // A timeout after half a second shows that the logging thread itself is held up, and put below
  // kLines shows that it stopped partway.
  EXPECT_EQ(logging.wait_for(500ms), std::future_status::timeout);
  EXPECT_LT(put.load(), kLines);
  slow->Open();
  // Has to come before Flush, which covers only lines written before it is called.
  logging.get();
  log->Flush();
  std::string text = slow->Text();
  int want = 0;
  // Cuts the collected text at its newlines, whatever pieces it arrived in. Line k must carry i
  // equal to k, so a lost, repeated or reordered line breaks the comparison.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text.substr(start, end - start))["i"], want++);
    start = end + 1;
  }
  EXPECT_EQ(want, kLines);
  log->Close();
}

TEST(LoggerStall, SwapAwayFromABlockedDestinationReportsDroppedLines) {
  auto stuck = std::make_shared<BlockingWriter>();
  auto fresh = std::make_shared<CaptureWriter>();
  auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(stuck)}));
  log->Inf().Str("n", "1").Write();
  stuck->WaitEntered();
  // A second line waits to be taken while the first is stuck.
  auto second = std::async(std::launch::async, [&] { log->Inf().Str("n", "2").Write(); });
  while (EnqueuedForTesting(log) < 2) std::this_thread::sleep_for(1ms);
  // The destination comes back after the flush gave up (3 s) and before the watch ends (6 s):
  // the line behind the stuck one is then dropped and counted.
  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(4500ms);
    stuck->Open();
  });
  // The old chain is closed within this call, so the stuck writer has to be opened from another
  // thread.
  ASSERT_TRUE(log->Reconfigure({OptDestination(DstCustomWriterRaw), OptIOWriter(fresh)}));
  opener.get();
  second.get();
  log->Flush();
  auto lines = fresh->Lines();
  // Neither numbered entry may turn up at the new destination; its single line is the logger's own
  // report.
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys as they stand in the line. Plain json sorts them, which would
  // defeat the key order check below.
  auto j = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["subsystem"], "scribbet");
  // Only the second line counts as dropped, because the first had already been handed to the
  // destination.
  EXPECT_EQ(j["droppedLines"], 1);
  EXPECT_EQ(j["comment"],
            "the previous log destination stopped accepting lines and was abandoned with lines still queued; "
            "those lines were dropped");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"time", "level", "service", "subsystem", "droppedLines", "comment"}));
}

}  // namespace
}  // namespace scribbet

namespace scribbet {
namespace {

// Loggers are swapped while other threads log: every line reaches at most one destination,
// once, and lines written after the last swap all arrive.
TEST(Logger, LiveSwapUnderLoad) {
  // One writer for New and one for each of the 20 swaps, so a line can be traced to the chain that
  // delivered it.
  std::vector<std::shared_ptr<CaptureWriter>> outs;
  for (int i = 0; i < 21; ++i) outs.push_back(std::make_shared<CaptureWriter>());
  auto log = Must(New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(outs[0])}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      // Each thread numbers its own lines, so the pair of t and i identifies a line across all
      // destinations.
      for (int i = 0; !stop.load(); ++i) log->Inf().Num("t", t).Num("i", i).Write();
    });
  for (int i = 1; i < 21; ++i) {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(log->Reconfigure({OptDestination(DstCustomWriterRaw), OptIOWriter(outs[i])}));
  }
  stop.store(true);
  // The writers are joined before the last entry is made, so it comes after every other line and
  // after the last swap.
  for (auto& w : writers) w.join();
  log->Inf().Str("last", "line").Write();
  log->Flush();
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& out : outs) {
    for (const auto& line : out->Lines()) {
      auto j = nlohmann::json::parse(line);
      // The closing line has no t or i to read.
      if (j.contains("last")) continue;
      std::string id = std::to_string(j["t"].get<int>()) + ":" + std::to_string(j["i"].get<int>());
      // insert reports false for an id already present, which would mean that a line was delivered
      // twice.
      EXPECT_TRUE(seen.insert(id).second) << id;
      ++total;
    }
  }
  // No exact total can be required, because an entry made just before a swap may be lost with its
  // closed chain.
  EXPECT_GT(total, 0u);
  EXPECT_THAT(outs.back()->Text(), HasSubstr(R"("last":"line")"));
}

}  // namespace
}  // namespace scribbet
