#include "movrit/scripting/halt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace movrit::scripting {
namespace {

using namespace std::chrono_literals;

class HaltTest : public ::testing::Test {
 protected:
  HaltRegistry halts_;
};

TEST_F(HaltTest, RequestMarksAndFiresTheRegisteredSignalOnce) {
  HaltEntryPtr signal = halts_.RegisterHaltSignal("halt-1");
  EXPECT_FALSE(halts_.IsHaltRequested("halt-1"));
  EXPECT_FALSE(signal->Fired());
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([this, i] { i % 2 ? halts_.RequestHalt("halt-1") : halts_.RequestHaltAll(); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(halts_.IsHaltRequested("halt-1"));
  EXPECT_TRUE(signal->WaitFor(0ms));
  halts_.ClearHalt("halt-1");
  EXPECT_FALSE(halts_.IsHaltRequested("halt-1"));
}

TEST_F(HaltTest, RequestBeforeTheEngineIsBuiltOnlyMarks) {
  halts_.RequestHalt("halt-2");
  EXPECT_TRUE(halts_.IsHaltRequested("halt-2"));
  HaltEntryPtr signal = halts_.RegisterHaltSignal("halt-2");  // a fresh, unfired signal; the mark stays
  EXPECT_FALSE(signal->Fired());
  EXPECT_TRUE(halts_.IsHaltRequested("halt-2"));
  halts_.ClearHalt("halt-2");
}

TEST_F(HaltTest, RequestHaltAllMarksOnlyJobsWithASignal) {
  HaltEntryPtr running = halts_.RegisterHaltSignal("halt-3-running");
  halts_.RequestHaltAll();
  EXPECT_TRUE(halts_.IsHaltRequested("halt-3-running"));
  EXPECT_TRUE(running->Fired());
  EXPECT_FALSE(halts_.IsHaltRequested("halt-3-waiting"));  // still waiting for a pool slot
  halts_.ClearHalt("halt-3-running");
  halts_.RequestHaltAll();  // cleared: no longer marked
  EXPECT_FALSE(halts_.IsHaltRequested("halt-3-running"));
}

TEST_F(HaltTest, ForgetDropsMarksOfEndedOrUnknownJobsButKeepsLiveOnes) {
  halts_.RequestHalt("halt-4-unknown");
  halts_.RequestHalt("halt-4-waiting");
  HaltEntryPtr signal = halts_.RegisterHaltSignal("halt-4-running");
  halts_.RequestHalt("halt-4-running");
  halts_.ForgetHaltMarks([](std::string_view id) { return id == "halt-4-waiting"; });
  EXPECT_FALSE(halts_.IsHaltRequested("halt-4-unknown"));
  EXPECT_TRUE(halts_.IsHaltRequested("halt-4-waiting"));
  EXPECT_TRUE(halts_.IsHaltRequested("halt-4-running"));  // has a signal: its run clears it
  halts_.ClearHalt("halt-4-waiting");
  halts_.ClearHalt("halt-4-running");
}

// The stop context, which ends a halted script's run, ends only after the signal and its
// grace time.
TEST_F(HaltTest, TheStopEndsTheGraceTimeAfterTheSignal) {
  haltChanEntry entry(2s);
  EXPECT_FALSE(entry.Stop()->WaitFor(100ms));  // never before the signal
  const auto fired = std::chrono::steady_clock::now();
  entry.close();
  EXPECT_TRUE(entry.Context()->Done());
  EXPECT_FALSE(entry.Stop()->Done());
  EXPECT_TRUE(entry.Stop()->WaitFor(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - fired, 2s);
  entry.close();  // a second close changes nothing
  EXPECT_TRUE(entry.Stop()->Done());
}

}  // namespace
}  // namespace movrit::scripting
