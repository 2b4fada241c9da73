#include "movrit/scripting/halt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace movrit::scripting {
namespace {

using namespace std::chrono_literals;

TEST(HaltTest, RequestMarksAndFiresTheRegisteredSignalOnce) {
  HaltEntryPtr signal = RegisterHaltSignal("halt-1");
  EXPECT_FALSE(IsHaltRequested("halt-1"));
  EXPECT_FALSE(signal->Fired());
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([i] { i % 2 ? RequestHalt("halt-1") : RequestHaltAll(); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(IsHaltRequested("halt-1"));
  EXPECT_TRUE(signal->WaitFor(0ms));
  ClearHalt("halt-1");
  EXPECT_FALSE(IsHaltRequested("halt-1"));
}

TEST(HaltTest, RequestBeforeTheEngineIsBuiltOnlyMarks) {
  RequestHalt("halt-2");
  EXPECT_TRUE(IsHaltRequested("halt-2"));
  HaltEntryPtr signal = RegisterHaltSignal("halt-2");  // a fresh, unfired signal; the mark stays
  EXPECT_FALSE(signal->Fired());
  EXPECT_TRUE(IsHaltRequested("halt-2"));
  ClearHalt("halt-2");
}

TEST(HaltTest, RequestHaltAllMarksOnlyJobsWithASignal) {
  HaltEntryPtr running = RegisterHaltSignal("halt-3-running");
  RequestHaltAll();
  EXPECT_TRUE(IsHaltRequested("halt-3-running"));
  EXPECT_TRUE(running->Fired());
  EXPECT_FALSE(IsHaltRequested("halt-3-waiting"));  // still waiting for a pool slot
  ClearHalt("halt-3-running");
  RequestHaltAll();  // cleared: no longer marked
  EXPECT_FALSE(IsHaltRequested("halt-3-running"));
}

TEST(HaltTest, ForgetDropsMarksOfEndedOrUnknownJobsButKeepsLiveOnes) {
  RequestHalt("halt-4-unknown");
  RequestHalt("halt-4-waiting");
  HaltEntryPtr signal = RegisterHaltSignal("halt-4-running");
  RequestHalt("halt-4-running");
  ForgetHaltMarks([](std::string_view id) { return id == "halt-4-waiting"; });
  EXPECT_FALSE(IsHaltRequested("halt-4-unknown"));
  EXPECT_TRUE(IsHaltRequested("halt-4-waiting"));
  EXPECT_TRUE(IsHaltRequested("halt-4-running"));  // has a signal: its run clears it
  ClearHalt("halt-4-waiting");
  ClearHalt("halt-4-running");
}

}  // namespace
}  // namespace movrit::scripting
