#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err(), Canceled);
  EXPECT_FALSE(parent->Done());
  cancelParent();
  cancelParent();  // a second cancel changes nothing
  EXPECT_EQ(parent->Err(), Canceled);
}

// Long enough that a loaded machine still finds it running at the first check.
TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 250ms);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_FALSE(ctx->Done());
  ctx->Wait();
  EXPECT_EQ(ctx->Err(), DeadlineExceeded);
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx->Err(), DeadlineExceeded);
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 10ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  child->Wait();
  EXPECT_EQ(child->Err(), DeadlineExceeded);
}

TEST(Context, OnDoneRunsOnceFromAnotherThreadAndAtOnceWhenEnded) {
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  std::atomic<int> runs = 0;
  ctx->OnDone([&] { runs++; });
  uint64_t removed = ctx->OnDone([&] { runs += 100; });
  EXPECT_TRUE(ctx->Unregister(removed));
  std::thread t([&] { cancel(); });
  t.join();
  EXPECT_EQ(runs.load(), 1);
  ctx->OnDone([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, WaitWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_TRUE(ctx->WaitFor(10s));
  t.join();
}

TEST(Context, DroppedChildLeavesNoCallbackOnParent) {
  auto [parent, cancel] = Context::WithCancel(nullptr);
  for (int i = 0; i < 100; i++) {
    auto [child, c] = Context::WithCancel(parent);
    (void)child;
  }
  // Each dropped child unregistered itself; cancelling runs no stale callback.
  cancel();
  EXPECT_TRUE(parent->Done());
}

// A far deadline must not hold a context's memory once the context ended or went away: runs
// without a timeout wait on a deadline years away, so each run's context stayed allocated.
TEST(Context, EndedOrDroppedContextsLeaveNoPendingDeadline) {
  const size_t before = Context::PendingDeadlines();
  std::vector<ContextPtr> kept;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 1000; i++) {
    auto [ctx, cancel] = Context::WithTimeout(nullptr, std::chrono::hours(24 * 365));
    if (i % 2 == 0) kept.push_back(ctx);
    cancels.push_back(cancel);
  }
  EXPECT_EQ(Context::PendingDeadlines(), before + 500);  // the dropped half is gone already
  for (auto& c : cancels) c();
  EXPECT_EQ(Context::PendingDeadlines(), before);
  for (const auto& ctx : kept) EXPECT_EQ(ctx->Err().message(), "context canceled");

  // A deadline that passes still ends its context.
  auto [soon, c] = Context::WithTimeout(nullptr, std::chrono::milliseconds(1));
  soon->Wait();
  EXPECT_EQ(soon->Err().message(), "context deadline exceeded");
  EXPECT_EQ(Context::PendingDeadlines(), before);
}

}  // namespace
}  // namespace base
