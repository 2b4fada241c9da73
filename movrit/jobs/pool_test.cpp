/*
 * Drives Pool through a real JobService and checks admission, the wait bound, queue order, refusal
 * by context, slot return and the life of job threads. The usual path is to fill a one-slot pool
 * with a body blocked on a latch, see what further jobs meet, then open the latch and wait. Job
 * bodies capture test locals by reference, and those are mostly declared after the pool and so
 * destroyed before it. The wait at the end of a test therefore has to come before they go; the
 * pool's destructor would wait too late.
 */
#include "movrit/jobs/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "scribbet/logger.h"
#include "skrivo/engine.h"
#include "skrivo/host/thread_memory.h"

namespace movrit::jobs {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // A fixture member, so it outlives the pools the tests create as locals; Pool keeps only a
  // reference to it.
  JobService jobs_;

  JobInfoPtr NewEntry() {
    auto e = std::make_shared<JobInfoObj>(NewJobInfo("SCRIPT", "test"));
    jobs_.SetJobInfo(*e);
    return e;
  }
};

// 0 and -3 both fail the capacity > 0 test and take the default. Each temporary pool has no job
// running, so its destructor's wait ends at once.
TEST_F(PoolTest, CapacityZeroOrNegativeGives32) {
  EXPECT_EQ(Pool(jobs_, 0).Capacity(), 32);
  EXPECT_EQ(Pool(jobs_, -3).Capacity(), 32);
  EXPECT_EQ(Pool(jobs_, 5).Capacity(), 5);
}

TEST_F(PoolTest, SubmitReturnsBeforeTheBodyRunsAndTheJobThreadSetsStatusOne) {
  Pool pool(jobs_, 2);
  std::latch release(1);
  std::atomic<int> status_in_body{-1};
  JobInfoPtr e = NewEntry();
  ASSERT_TRUE(pool.Submit(base::Background(), e, [&] {
    // Read through the service, not from e, so it shows that RunJob stored the status before it
    // called the body.
    status_in_body = jobs_.GetJobInfo(e->ID)->Status;
    release.wait();
  }));
  // Holds even if the job thread has not started yet: TakeSlot counts the slot on the submitting
  // thread, before Dispatch.
  EXPECT_EQ(pool.InUse(), 1);
  release.count_down();
  pool.Wait();
  EXPECT_EQ(status_in_body.load(), JobAdmitted);
  EXPECT_EQ(pool.InUse(), 0);
}

TEST_F(PoolTest, FullPoolBlocksSubmitUntilASlotFrees) {
  Pool pool(jobs_, 1);
  std::latch release(1);
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] { release.wait(); }));
  std::atomic<bool> admitted{false};
  std::thread second([&] {
    ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [] {}));
    admitted = true;
  });
  // Gives a wrong admission time to show. A slow second thread also leaves admitted false, so a
  // loaded machine does not fail the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(admitted.load());
  release.count_down();
  second.join();
  EXPECT_TRUE(admitted.load());
  pool.Wait();
}

TEST_F(PoolTest, BeyondTheWaitBoundSubmitFailsAtOnceAndTheBoundFollowsTheCapacity) {
  // The default bound is max(16, 4 * capacity): one slot gives max(16, 4) = 16, ten give 40. A
  // positive max_waiting, as below, replaces it.
  EXPECT_EQ(Pool(jobs_, 1).MaxWaiting(), 16);
  EXPECT_EQ(Pool(jobs_, 10).MaxWaiting(), 40);
  Pool pool(jobs_, 1, {.max_waiting = 2});
  std::latch release(1);
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] { release.wait(); }));
  std::atomic<int> admitted{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (pool.Submit(base::Background(), NewEntry(), [] {})) ++admitted;
    });
  }
  while (pool.Waiting() < 2) std::this_thread::sleep_for(1ms);
  // Both waiters must be counted by now. Below the bound this Submit would block, and the latch is
  // opened only further down on this same thread.
  JobInfoPtr refused = NewEntry();
  auto st = pool.Submit(base::Background(), refused, [] { ADD_FAILURE() << "a refused job ran"; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTooManyWaiting));
  EXPECT_EQ(jobs_.GetJobInfo(refused->ID)->Status, JobFailed);
  release.count_down();
  for (auto& t : waiters) t.join();
  pool.Wait();
  EXPECT_EQ(admitted.load(), 2);
  // The waits are over: a new one is admitted again.
  EXPECT_TRUE(pool.Submit(base::Background(), NewEntry(), [] {}));
  pool.Wait();
}

// Enqueue's waiting jobs hold no thread: they are admitted in order as slots free, count
// against the same bound as Submit, and a context that ends refuses its job at once.
TEST_F(PoolTest, QueuedJobsRunInOrderWithoutAThreadEachAndLeaveWithTheirContext) {
  Pool pool(jobs_, 1, {.max_waiting = 4});
  std::latch release(1);
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] { release.wait(); }));
  const int threads = pool.Threads();
  std::mutex mu;
  std::vector<int> ran, decided;
  std::vector<base::Status> outcomes(5);
  auto [leaving, leave] = base::Context::WithCancel(base::Background());
  std::vector<JobInfoPtr> entries;
  for (int i = 0; i < 4; ++i) {
    entries.push_back(NewEntry());
    pool.Enqueue(i == 2 ? leaving : base::Background(), entries.back(),
                 [&, i] {
                   std::lock_guard lock(mu);
                   ran.push_back(i);
                 },
                 [&, i](base::Status st) {
                   std::lock_guard lock(mu);
                   decided.push_back(i);
                   outcomes[i] = std::move(st);
                 });
  }
  EXPECT_EQ(pool.Waiting(), 4);
  EXPECT_EQ(pool.Threads(), threads);
  // The bound holds for both kinds of wait.
  JobInfoPtr beyond = NewEntry();
  pool.Enqueue(base::Background(), beyond, [] { ADD_FAILURE() << "a refused job ran"; },
               [&](base::Status st) { outcomes[4] = std::move(st); });
  // Readable without mu: a refusal for a full wait calls decided on this thread before Enqueue
  // returns.
  ASSERT_FALSE(outcomes[4]);
  EXPECT_TRUE(outcomes[4].error().Is(ErrTooManyWaiting));
  EXPECT_EQ(jobs_.GetJobInfo(beyond->ID)->Status, JobFailed);
  auto st = pool.Submit(base::Background(), NewEntry(), [] {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTooManyWaiting));

  leave();  // job 2's client goes away
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(decided, std::vector<int>{2});
    ASSERT_FALSE(outcomes[2]);
    EXPECT_TRUE(outcomes[2].error().Is(base::Canceled));
  }
  EXPECT_EQ(jobs_.GetJobInfo(entries[2]->ID)->Status, JobFailed);
  // Job 2 is still in the queue, but its callback raised dropped_ to 1, so the count is 4 - 1 = 3.
  EXPECT_EQ(pool.Waiting(), 3);

  release.count_down();
  // A freed slot passes to the next queued job without lowering running_, so Wait cannot return
  // between two of them.
  pool.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(decided, (std::vector<int>{2, 0, 1, 3}));
  for (int i : {0, 1, 3}) EXPECT_TRUE(outcomes[i]) << i;
  EXPECT_EQ(pool.Waiting(), 0);
}

// TakeSlot looks at the context only when no slot is free, so the blocked job is needed here. The
// first round arrives already cancelled; in the second the 50 ms deadline passes during the wait,
// which polls in 20 ms slices.
TEST_F(PoolTest, EndedContextWithoutFreeSlotFailsTheJobAtOnce) {
  Pool pool(jobs_, 1);
  std::latch release(1);
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] { release.wait(); }));
  for (bool deadline : {false, true}) {
    auto [ctx, cancel] = deadline ? base::Context::WithTimeout(base::Background(), 50ms)
                                  : base::Context::WithCancel(base::Background());
    if (!deadline) cancel();
    JobInfoPtr e = NewEntry();
    bool ran = false;
    auto st = pool.Submit(ctx, e, [&] { ran = true; });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(deadline ? base::DeadlineExceeded : base::Canceled));
    auto stored = jobs_.GetJobInfo(e->ID);
    EXPECT_EQ(stored->Status, JobFailed);
    // Refuse changes only the status; the reason travels in the returned error, not in the entry.
    EXPECT_EQ(stored->FinishedAt, 0);
    EXPECT_EQ(stored->ErrorMsg, "");
    EXPECT_FALSE(ran);
  }
  release.count_down();
  pool.Wait();
}

TEST_F(PoolTest, NeverRunsMoreBodiesThanSlotsAndReusesThreads) {
  Pool pool(jobs_, 4);
  std::atomic<int> now{0}, peak{0}, ran{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] {
      int n = ++now;
      int p = peak.load();
      // Raises peak to n unless another body has already stored more; a failed exchange reloads p
      // for the next comparison.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(200us);
      --now;
      ++ran;
    }));
  }
  pool.Wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(peak.load(), 4);
  // A worker joins idle_ under the same lock that frees its slot, so the Submit that takes the
  // slot finds a thread to reuse.
  EXPECT_LE(pool.Threads(), 4);
}

TEST_F(PoolTest, AThrowingBodyGivesItsSlotBack) {
  Pool pool(jobs_, 1);
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [] { throw std::runtime_error("x"); }));
  // With one slot and a context that never ends, this returns only if the throwing body's slot
  // came back.
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [] {}));
  pool.Wait();
  EXPECT_EQ(pool.InUse(), 0);
}

// idle_keep equals the default quiet_after of 1s, so the quiet_after < idle_keep test fails:
// workers skip the collection and wait the full second before leaving.
TEST_F(PoolTest, IdleThreadsEndAfterTheirKeepTime) {
  // Long enough that the threads are still there right after Wait on a loaded machine.
  Pool pool(jobs_, 3, {.idle_keep = 1s});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [] { std::this_thread::sleep_for(10ms); }));
  pool.Wait();
  EXPECT_GE(pool.Threads(), 1);
  // They leave after their keep time; a loaded machine may run them much later.
  for (int i = 0; i < 6000 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0);
  // idle_ is empty now, so Dispatch joins the retired threads and starts a new worker.
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [] {}));  // a new thread again
  pool.Wait();
}

// A job thread that has been idle for its quiet time frees the garbage its scripts left in its
// interpreter, and runs the next script on the same interpreter as before.
TEST_F(PoolTest, AQuietThreadFreesWhatItsScriptsLeftAndRunsOn) {
  Pool pool(jobs_, 1, {.idle_keep = 10s, .quiet_after = 50ms});
  auto engine = skrivo::NewSkrivoEngine(scribbet::NewDiscard());
  std::atomic<unsigned long> heap_after_run{0};
  std::thread::id first;
  auto run = [&](const std::string& source) {
    ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&, source] {
      // The first run records its thread and later runs must match it. No lock is needed, as run
      // waits for each job before it returns.
      first = first == std::thread::id() ? std::this_thread::get_id() : first;
      EXPECT_EQ(std::this_thread::get_id(), first);
      auto st = engine.Run(base::Background(), "t", "t", source, std::chrono::nanoseconds(0));
      EXPECT_TRUE(st) << (st ? "" : st.error().message());
      heap_after_run = skrivo::ThreadHeapBytes();
    }));
    pool.Wait();
  };
  run("let a = []; for (let i = 0; i < 200000; i++) a.push({i: i, s: 'x' + i});");
  const unsigned long full = heap_after_run.load();
  std::atomic<unsigned long> heap_when_quiet{0};
  // Up to 25 tries of 200 ms, each well past the 50 ms quiet time. Every measuring job starts a
  // new idle spell, so a late collection gets another chance.
  for (int i = 0; i < 25 && heap_when_quiet.load() == 0; ++i) {
    std::this_thread::sleep_for(200ms);
    // Measured on the job thread itself by a job that runs no script.
    ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] {
      if (std::this_thread::get_id() == first && skrivo::ThreadHeapBytes() < full / 2)
        heap_when_quiet = skrivo::ThreadHeapBytes();
    }));
    pool.Wait();
  }
  EXPECT_GT(heap_when_quiet.load(), 0u) << "the heap stayed at " << full << " bytes";
  run("let b = 1 + 1;");
  EXPECT_EQ(pool.Threads(), 1);
}

TEST_F(PoolTest, WaitForGivesUpWhileAJobRuns) {
  Pool pool(jobs_, 1);
  std::latch release(1);
  ASSERT_TRUE(pool.Submit(base::Background(), NewEntry(), [&] { release.wait(); }));
  // running_ is still 1 at the deadline, so the call gives up without disturbing the job, and the
  // same pool can be waited on again.
  EXPECT_FALSE(pool.WaitFor(50ms));
  release.count_down();
  EXPECT_TRUE(pool.WaitFor(5s));
}

}  // namespace
}  // namespace movrit::jobs
