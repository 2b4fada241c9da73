/*
 * Exercises locking at three levels: the flock-based lock file, the in-memory striped and
 * per-collection locks of LockHub, and the document write scope of an opened database. Contention
 * is staged by holding one lock and then asking for it again with a short timeout or context
 * deadline. The tests then check both the reported error and that the abandoned attempt left
 * nothing locked.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/docs/lock_file.h"
#include "ostrel/db/lock_hub.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(LockFile, CreatesTheFileAndExcludesASecondHolderInTheSameProcess) {
  TempDir dir;
  std::string path = dir.path() + "/sub/ostrel.lock";
  auto first = TryToLock(path, 1s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  auto start = std::chrono::steady_clock::now();
  // Each TryToLock opens the file anew, and flock ties the lock to that open file description, so
  // even the same process conflicts with itself here.
  auto second = TryToLock(path, 300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to lock file: lock timeout exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(first->UnlockAndRemove());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto third = TryToLock(path, 1s);
  EXPECT_TRUE(third);
}

// A waiter that gets the lock of a file the holder deleted on its way out must start over on
// the fresh file, so it never holds a lock beside a newcomer.
TEST(LockFile, WaiterNeverSharesTheLockWithANewcomerAfterRemoval) {
  TempDir dir;
  std::string path = dir.path() + "/ostrel.lock";
  for (int round = 0; round < 20; ++round) {
    auto holder = TryToLock(path, 1s);
    ASSERT_TRUE(holder);
    std::atomic<int> holders{0};
    std::atomic<int> max_holders{0};
    auto contend = [&] {
      auto l = TryToLock(path, 5s);
      ASSERT_TRUE(l) << l.error().message();
      int now = ++holders;
      int prev = max_holders.load();
      // A failed exchange reloads prev, so the loop ends once this thread's count is stored or
      // another thread has recorded one at least as high.
      while (now > prev && !max_holders.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(2ms);
      // Must come before the unlock: otherwise the next holder could count itself while this one
      // is still counted, giving a false maximum of 2.
      --holders;
      ASSERT_TRUE(l->UnlockAndRemove());
    };
    std::thread a(contend), b(contend), c(contend);
    // Longer than the 20 ms poll interval, giving the contenders time to open the old file and be
    // polling it when it is removed.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(holder->UnlockAndRemove());
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(max_holders.load(), 1);
  }
}

TEST(LockHub, StripesFollowFnv1aAndTheStripeCountRules) {
  EXPECT_EQ(LockHub(0).StripeCount(), 16384u);
  EXPECT_EQ(LockHub(-4).StripeCount(), 16384u);
  // 1000 is not a power of two and falls back to the default, while 1 and 4096 are kept.
  EXPECT_EQ(LockHub(1000).StripeCount(), 16384u);
  EXPECT_EQ(LockHub(1).StripeCount(), 1u);
  EXPECT_EQ(LockHub(4096).StripeCount(), 4096u);
  // FNV-1a of "a", 0x1F, "b" worked by hand.
  uint32_t h = 2166136261u;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x1F
  // escape.
  for (unsigned char c : std::string("a\x1F"
                                     "b")) {
    h ^= c;
    h *= 16777619u;
  }
  // With 16384 stripes, masking with 16383 equals the hash modulo the stripe count.
  EXPECT_EQ(LockHub().StripeIdx("a", "b"), h & 16383u);
}

TEST(LockHub, AWaitEndsWithTheContextAndTheLockIsFreeAfterwards) {
  LockHub hub;
  CtxRWLock& mu = hub.CollMutex("c");
  ASSERT_TRUE(mu.TryLock(false));  // a reader holds it
  auto [ctx, cancel] = base::Context::WithTimeout(base::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  auto st = mu.Lock(ctx, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::DeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  mu.Unlock(false);
  EXPECT_TRUE(mu.TryLock(true));  // nothing was left behind by the abandoned writer
  mu.Unlock(true);
  cancel();
}

TEST(LockHub, HandleReleasesTheFirstCollectionWhenTheSecondTimesOut) {
  LockHub hub;
  ASSERT_TRUE(hub.CollMutex("b").TryLock(true));
  LockHandle h(&hub);
  h.AddCollection("b", false);
  h.AddCollection("a", false);
  h.Normalize();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Background(), 30ms);
  EXPECT_FALSE(h.Lock(ctx));
  // An exclusive try succeeds only if the failed Lock kept no shared hold on "a".
  EXPECT_TRUE(hub.CollMutex("a").TryLock(true));
  hub.CollMutex("a").Unlock(true);
  hub.CollMutex("b").Unlock(true);
  cancel();
}

TEST(LockScopes, EmptyIdRunsWithoutLocksAndErrorsComeBackUnchanged) {
  TempDir dir;
  auto db = testing::OpenDB(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->hub().CollMutex("c").TryLock(true));  // a drop holds the collection
  bool ran = false;
  EXPECT_TRUE(db->WithDocumentWriteLock(testing::Bg(), "c", "", [&](const base::ContextPtr&) {
    ran = true;
    return base::Ok();
  }));
  EXPECT_TRUE(ran);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Background(), 30ms);
  auto st = db->WithDocumentWriteLock(ctx, "c", "x", [](const base::ContextPtr&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to acquire document write lock: context deadline exceeded");
  // Released before the next call, which needs this collection and would otherwise wait on it.
  db->hub().CollMutex("c").Unlock(true);
  base::Error mine("mine");
  auto st2 = db->WithDocumentWriteLock(testing::Bg(), "c", "x",
                                       [&](const base::ContextPtr&) { return base::Fail(mine); });
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error() == mine);
  cancel();
  ASSERT_TRUE(db->Close(base::Background()));
}

}  // namespace
}  // namespace ostrel::db::docs
