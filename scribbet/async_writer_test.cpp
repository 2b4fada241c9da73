#include "scribbet/async_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "scribbet/test_util.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A destination that records lines and can be made to block inside a write.
class GateWriter final : public EntryWriter {
 public:
  base::Status WriteEntry(Severity, std::string_view line) override {
    std::unique_lock lk(mu_);
    entered_++;
    if (block_after_ >= 0 && static_cast<int>(lines_.size()) >= block_after_ && open_) {
      open_ = false;
      blocked_at_ = Clock::now();
    }
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    lines_.emplace_back(line);
    cv_.notify_all();
    if (delay_.count() > 0) {
      lk.unlock();
      std::this_thread::sleep_for(delay_);
    }
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closes_++;
    return close_result_;
  }
  void Block() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    block_after_ = -1;
    cv_.notify_all();
  }
  // Blocks the write that follows the n-th line, and remembers when.
  void BlockAfter(int n) {
    std::lock_guard lk(mu_);
    block_after_ = n;
  }
  Clock::time_point BlockedAt() {
    std::lock_guard lk(mu_);
    return blocked_at_;
  }
  // Waits until n writes have started.
  void WaitEntered(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  void SetCloseResult(base::Status st) { close_result_ = st; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
  int closes_ = 0;
  int block_after_ = -1;
  Clock::time_point blocked_at_;
  std::vector<std::string> lines_;
  std::chrono::milliseconds delay_{0};
  base::Status close_result_;
};

TEST(AsyncWriter, NeverUsedStartsNothingAndCloseEndsAtOnce) {
  auto w = std::make_shared<GateWriter>();
  AsyncWriter aw(w);
  EXPECT_FALSE(aw.Started());
  EXPECT_TRUE(aw.Close());
  EXPECT_TRUE(aw.Started());
  EXPECT_EQ(w->Closes(), 1);
}

// A logger closed without ever having had a line (the loggers of finished jobs, at a stop)
// closes its destination without starting a thread to find nothing queued.
TEST(AsyncWriter, RetiringANeverUsedWriterStartsNoThread) {
  auto w = std::make_shared<GateWriter>();
  const size_t threads = testutil::ThreadCount();
  {
    AsyncWriter aw(w);
    EXPECT_EQ(aw.Retire(std::chrono::seconds(1)), 0u);
    EXPECT_EQ(testutil::ThreadCount(), threads);
    EXPECT_FALSE(aw.Started());
    EXPECT_EQ(w->Closes(), 1);
    // Closed for good: a later line is refused, a flush and a close return at once.
    EXPECT_FALSE(aw.WriteEntry(SeverityInfo, "late"));
    EXPECT_TRUE(aw.Flush());
    EXPECT_TRUE(aw.Close());
    EXPECT_EQ(aw.Retire(std::chrono::seconds(1)), 0u);
  }
  EXPECT_EQ(w->Closes(), 1);
  EXPECT_TRUE(w->Lines().empty());
}

// A writer on the caller (a job's log) hands each line to its destination before the put
// returns and never starts a thread, for lines, flushes or its close; lines put from several
// threads each keep their order.
TEST(AsyncWriter, OnTheCallerEachPutWritesItsLineWithoutAThread) {
  auto w = std::make_shared<GateWriter>();
  const size_t threads = testutil::ThreadCount();
  AsyncWriter aw(w, 0, false, /*on_caller=*/true);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(aw.WriteEntry(SeverityInfo, "l" + std::to_string(i)));
    ASSERT_EQ(w->Lines().size(), static_cast<size_t>(i) + 1);
  }
  EXPECT_TRUE(aw.Flush());
  EXPECT_TRUE(aw.FlushUnlessStalled(std::chrono::seconds(1)));
  EXPECT_EQ(testutil::ThreadCount(), threads);
  EXPECT_FALSE(aw.Started());

  std::vector<std::thread> putters;
  for (int t = 0; t < 4; ++t) {
    putters.emplace_back([&aw, t] {
      for (int i = 0; i < 200; ++i) (void)aw.WriteEntry(SeverityInfo, fmt::format("t{} {}", t, i));
    });
  }
  for (auto& p : putters) p.join();
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 810u);
  int next[4] = {0, 0, 0, 0};
  for (size_t i = 10; i < lines.size(); ++i) {
    const int t = lines[i][1] - '0';
    ASSERT_EQ(lines[i], fmt::format("t{} {}", t, next[t])) << "line " << i;
    ++next[t];
  }

  EXPECT_EQ(aw.Retire(std::chrono::seconds(1)), 0u);
  EXPECT_EQ(w->Closes(), 1);
  EXPECT_FALSE(aw.WriteEntry(SeverityInfo, "late"));
  EXPECT_TRUE(aw.Close());
  EXPECT_EQ(w->Closes(), 1);
  EXPECT_EQ(w->Lines().size(), 810u);
  EXPECT_EQ(testutil::ThreadCountOnceAtMost(threads), threads);  // the putters' tasks leave after their join
}

TEST(AsyncWriter, LinesInOrderFlushAndClose) {
  auto w = std::make_shared<GateWriter>();
  AsyncWriter aw(w);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(*aw.WriteEntry(SeverityInfo, "l" + std::to_string(i)), 2u + (i >= 10));
  EXPECT_TRUE(aw.Flush());
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "l" + std::to_string(i));
  EXPECT_TRUE(aw.Close());
}

TEST(AsyncWriter, AfterCloseErrorsAndFlushReturns) {
  auto w = std::make_shared<GateWriter>();
  w->SetCloseResult(base::Fail(base::Error("close failed")));
  AsyncWriter aw(w);
  ASSERT_TRUE(aw.Write("a"));
  auto first = aw.Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "close failed");
  auto put = aw.WriteEntry(SeverityInfo, "late");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrAsyncWriterClosed));
  EXPECT_EQ(put.error().message(), "scribbet: async writer is closed");
  EXPECT_TRUE(aw.Flush());
  auto second = aw.Close();
  EXPECT_EQ(second.error(), first.error());  // the same result, not a second close
  EXPECT_EQ(w->Closes(), 1);
  EXPECT_EQ(w->Lines().size(), 1u);
}

TEST(AsyncWriter, ZeroCapacityPutReturnsWhenTakenBeforeWritten) {
  auto w = std::make_shared<GateWriter>();
  w->Block();
  AsyncWriter aw(w);
  // The first put returns once the writer thread took the line, though the write is stuck.
  ASSERT_TRUE(aw.Write("a"));
  w->WaitEntered(1);
  EXPECT_TRUE(w->Lines().empty());
  // A second put cannot be taken while the writer is stuck.
  auto second = std::async(std::launch::async, [&] { return aw.Write("b"); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  w->Open();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(aw.Flush());
  EXPECT_EQ(w->Lines(), (std::vector<std::string>{"a", "b"}));
}

TEST(AsyncWriter, BufferedCapacityAndDiscardOnFull) {
  auto w = std::make_shared<GateWriter>();
  w->Block();
  AsyncWriter aw(w, 2, /*discard_on_full=*/true);
  ASSERT_TRUE(aw.Write("a"));
  w->WaitEntered(1);  // "a" is stuck in the destination
  EXPECT_TRUE(aw.Write("b"));
  EXPECT_TRUE(aw.Write("c"));
  auto full = aw.Write("d");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrAsyncWriterFull));
  w->Open();
  EXPECT_TRUE(aw.Flush());
  EXPECT_EQ(w->Lines(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AsyncWriter, SlowButSteadyDestinationIsNeverCutOff) {
  auto w = std::make_shared<GateWriter>();
  w->SetDelay(150ms);
  AsyncWriter aw(w, 16);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(aw.Write("x"));
  auto start = Clock::now();
  // One line per 150 ms, the whole flush more than twice the interval.
  EXPECT_TRUE(aw.FlushUnlessStalled(600ms));
  EXPECT_GE(Clock::now() - start, 1000ms);
  EXPECT_EQ(w->Lines().size(), 10u);
  EXPECT_EQ(aw.CloseWatched(600ms, true), 0u);
}

TEST(AsyncWriter, FlushGivesUpOnBlockedDestination) {
  auto w = std::make_shared<GateWriter>();
  w->Block();
  AsyncWriter aw(w);
  ASSERT_TRUE(aw.Write("a"));
  w->WaitEntered(1);
  auto start = Clock::now();
  EXPECT_FALSE(aw.FlushUnlessStalled(200ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);  // gave up, with room for a loaded machine
  w->Open();
  EXPECT_TRUE(aw.Close());
}

TEST(AsyncWriter, FlushGivesUpWhenDestinationBlocksWhileWaiting) {
  auto w = std::make_shared<GateWriter>();
  w->SetDelay(50ms);
  AsyncWriter aw(w, 64);
  // The destination takes six lines, one per 50 ms, then blocks while the flush waits.
  w->BlockAfter(6);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(aw.Write("x"));
  EXPECT_FALSE(aw.FlushUnlessStalled(200ms));
  const auto gave_up = Clock::now();
  // Given up within two intervals of the moment it blocked (with room for a loaded machine),
  // with lines still unwritten.
  EXPECT_LT(gave_up - w->BlockedAt(), 2 * 200ms + 10s);
  EXPECT_EQ(w->Lines().size(), 6u);
  w->Open();
  EXPECT_TRUE(aw.Close());
}

TEST(AsyncWriter, CloseWatchedAbandonsBlockedDestinationAndCountsDropped) {
  auto w = std::make_shared<GateWriter>();
  w->Block();
  AsyncWriter aw(w, 8);
  ASSERT_TRUE(aw.Write("stuck"));
  w->WaitEntered(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(aw.Write("queued"));
  auto start = Clock::now();
  uint64_t dropped = aw.CloseWatched(200ms, /*flushed=*/false);
  auto took = Clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(dropped, 0u);  // the writer thread has not got past the stuck write yet
  // Once the stuck write returns, the lines behind it are dropped, not written.
  w->Open();
  for (int i = 0; i < 3000 && aw.Dropped() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(aw.Dropped(), 3u);
  EXPECT_EQ(w->Lines(), (std::vector<std::string>{"stuck"}));
  EXPECT_EQ(aw.WriteEntry(SeverityInfo, "late").error().message(), "scribbet: async writer is closed");
}

TEST(AsyncWriter, RetireStopsWaitingAfterTwoStalls) {
  const size_t threads_before = testutil::ThreadCount();
  auto w = std::make_shared<GateWriter>();
  w->Block();
  auto aw = std::make_unique<AsyncWriter>(w, 4);
  ASSERT_TRUE(aw->Write("stuck"));
  w->WaitEntered(1);
  ASSERT_TRUE(aw->Write("behind"));
  auto start = Clock::now();
  aw->Retire(200ms);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);  // one stalled flush, then one stalled watch while abandoned
  EXPECT_LT(took, 10s);
  // The destination is still stuck: destroying the writer must not wait for it.
  start = Clock::now();
  aw.reset();
  EXPECT_LT(Clock::now() - start, 10s);
  w->Open();
  // The abandoned threads end and are joined by the reaper, which then ends too.
  EXPECT_EQ(testutil::ThreadCountOnceAtMost(threads_before), threads_before);
}

TEST(AsyncWriter, ManyThreadsEveryLineOnceInEachThreadsOrder) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{64}, size_t{8192}}) {
    SCOPED_TRACE(capacity);
    auto w = std::make_shared<GateWriter>();
    AsyncWriter aw(w, capacity);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(aw.Write(std::to_string(t) + ":" + std::to_string(i)));
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(aw.Close());
    auto lines = w->Lines();
    ASSERT_EQ(lines.size(), 4000u);
    // Each thread's lines arrive in the order it put them.
    std::vector<int> next(8, 0);
    for (const auto& l : lines) {
      int t = l[0] - '0';
      EXPECT_EQ(l.substr(2), std::to_string(next[t]++));
    }
  }
}

// Threads that take turns put lines that follow one another: the destination receives them in
// that order, though each thread queues its lines apart from the others'.
TEST(AsyncWriter, LinesOfThreadsTakingTurnsKeepTheirOrder) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall);
    auto w = std::make_shared<GateWriter>();
    if (stall) w->BlockAfter(100);  // lines pile up behind a stuck destination, then go at once
    AsyncWriter aw(w, 8192);
    constexpr int kThreads = 6, kLines = 6000;
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (;;) {
          int n = turn.load();
          while (n < kLines && n % kThreads != t) {
            std::this_thread::yield();
            n = turn.load();
          }
          if (n >= kLines) return;
          ASSERT_TRUE(aw.Write(std::to_string(n)));
          turn.store(n + 1);
        }
      });
    if (stall) {
      while (turn.load() < kLines / 2) std::this_thread::yield();
      w->Open();
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(aw.Close());
    auto lines = w->Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], std::to_string(i));
  }
}

TEST(AsyncWriter, PutsReturnWhileQueuedAndCloseWritesThemAll) {
  auto w = std::make_shared<GateWriter>();
  w->Block();
  AsyncWriter aw(w, 8192);
  ASSERT_TRUE(aw.Write("0"));
  w->WaitEntered(1);
  // The destination is stuck: the queue takes the lines without waiting for it.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(aw.Write(std::to_string(i)));
  EXPECT_EQ(aw.Enqueued(), 1001u);
  auto closed = std::async(std::launch::async, [&] { return aw.Close(); });
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  w->Open();
  EXPECT_TRUE(closed.get());
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(lines[i], std::to_string(i));
  EXPECT_EQ(aw.Dropped(), 0u);
}

// Without discard_on_full a full queue makes the put wait; the line is never lost, also when
// the queue is closed while the put waits.
TEST(AsyncWriter, FullQueueWaitsAndLosesNothing) {
  for (bool close_while_waiting : {false, true}) {
    SCOPED_TRACE(close_while_waiting);
    auto w = std::make_shared<GateWriter>();
    w->Block();
    AsyncWriter aw(w, 2);
    ASSERT_TRUE(aw.Write("a"));
    w->WaitEntered(1);  // "a" is stuck in the destination
    ASSERT_TRUE(aw.Write("b"));
    ASSERT_TRUE(aw.Write("c"));
    auto waiting = std::async(std::launch::async, [&] { return aw.Write("d"); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    std::future<base::Status> closed;
    if (close_while_waiting) {
      closed = std::async(std::launch::async, [&] { return aw.Close(); });
      EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
    }
    w->Open();
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(close_while_waiting ? closed.get() : aw.Close());
    EXPECT_EQ(w->Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}

TEST(AsyncWriter, ZeroCapacityDiscardOnFullGoesOnlyToAWaitingWriter) {
  auto w = std::make_shared<GateWriter>();
  AsyncWriter aw(w, 0, /*discard_on_full=*/true);
  // The writer thread starts with the first put and may not wait yet; it does soon after.
  bool put = false;
  for (int i = 0; i < 500 && !put; ++i) {
    put = aw.Write("a").has_value();
    if (!put) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(put);
  EXPECT_TRUE(aw.Flush());
  w->Block();
  for (int i = 0; i < 500 && !aw.Write("b"); ++i) std::this_thread::sleep_for(10ms);
  w->WaitEntered(2);  // "b" is stuck: nobody takes a further line
  auto full = aw.Write("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrAsyncWriterFull));
  w->Open();
  EXPECT_TRUE(aw.Close());
  EXPECT_EQ(w->Lines(), (std::vector<std::string>{"a", "b"}));
}

// Flush covers every line put before it, whichever thread put it.
TEST(AsyncWriter, FlushWaitsForLinesOfOtherThreads) {
  auto w = std::make_shared<GateWriter>();
  w->Block();
  AsyncWriter aw(w, 8192);
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(aw.Write("x"));
  });
  other.join();
  auto flushed = std::async(std::launch::async, [&] { return aw.Flush(); });
  EXPECT_EQ(flushed.wait_for(200ms), std::future_status::timeout);
  w->Open();
  EXPECT_TRUE(flushed.get());
  EXPECT_EQ(w->Lines().size(), 100u);
  EXPECT_TRUE(aw.Close());
}

// A destination that stalls now and then (a disk or a pipe that falls behind) and resumes by
// itself.
class StallingWriter final : public EntryWriter {
 public:
  base::Status WriteEntry(Severity, std::string_view) override {
    const uint64_t n = written_.fetch_add(1) + 1;
    if (n % 97 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    } else if (n % 13 == 0) {
      std::this_thread::yield();
    }
    return base::Ok();
  }
  base::Status Sync() override {
    if (syncs_.fetch_add(1) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  uint64_t Written() const { return written_.load(); }

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> syncs_{0};
};

// Many more threads than cores against a small queue and a destination that stalls: every
// round's lines reach the destination and every flush returns, however the threads and the
// writer interleave. Each round starts its threads afresh, so that they come and go while the
// writer takes lines, naps and sleeps. A wake-up the writer misses leaves it asleep with lines
// queued; the watchdog then reports the round, closes the queue (which wakes everything) and
// fails the test. A quiet machine runs all the rounds in about a minute; a loaded one (or the
// sanitizers' build) stops starting rounds once the time budget is spent, so the test stays
// within the suite's time-out, and says how many it ran.
TEST(AsyncWriter, ManyThreadsSmallQueueStallingDestinationNeverHang) {
  const int threads_n = static_cast<int>(std::max(16u, 3 * std::thread::hardware_concurrency()));
  constexpr int kRounds = 1200, kLinesPerThread = 12;
  constexpr auto kTimeBudget = 150s;
  constexpr auto kNoProgress = 60s;  // a hang detector only: a working round takes milliseconds
  constexpr size_t kCapacities[] = {2, 4, 8};

  std::mutex mu;
  std::shared_ptr<AsyncWriter> current;
  std::shared_ptr<StallingWriter> dest;
  std::atomic<int> round_now{0};
  std::atomic<bool> finished{false}, hung{false};
  std::string hung_state;

  std::thread watchdog([&] {
    uint64_t seen = 0;
    auto last = Clock::now();
    while (!finished.load()) {
      std::this_thread::sleep_for(100ms);
      std::shared_ptr<AsyncWriter> aw;
      std::shared_ptr<StallingWriter> d;
      {
        std::lock_guard lk(mu);
        aw = current;
        d = dest;
      }
      if (!aw) continue;
      const uint64_t now = static_cast<uint64_t>(round_now.load()) * 1'000'000 + d->Written();
      if (now != seen) {
        seen = now;
        last = Clock::now();
        continue;
      }
      if (Clock::now() - last < kNoProgress) continue;
      {
        std::lock_guard lk(mu);
        hung_state = fmt::format("round {} (capacity {}): no line written for {}s, {} lines put, {} written",
                                 round_now.load(), kCapacities[round_now.load() % 3], kNoProgress.count(),
                                 aw->Enqueued(), d->Written());
      }
      hung.store(true);
      (void)aw->Close();  // wakes the writer and every waiting put
      return;
    }
  });

  const auto start = Clock::now();
  int rounds_run = 0;
  for (int round = 0; round < kRounds && !hung.load() && Clock::now() - start < kTimeBudget; ++round) {
    rounds_run = round + 1;
    const size_t capacity = kCapacities[round % 3];
    auto d = std::make_shared<StallingWriter>();
    auto aw = std::make_shared<AsyncWriter>(d, capacity);
    {
      std::lock_guard lk(mu);
      current = aw;
      dest = d;
    }
    round_now.store(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t)
      threads.emplace_back([&aw, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          if (!aw->Write(fmt::format("{}:{}", t, i))) return;
          if (i == kLinesPerThread / 2 && t % 4 == 0 && !aw->Flush()) return;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(aw->Flush());
    if (hung.load()) break;
    EXPECT_TRUE(aw->Close());
    EXPECT_EQ(d->Written(), static_cast<uint64_t>(threads_n) * kLinesPerThread) << "round " << round;
    if (d->Written() != static_cast<uint64_t>(threads_n) * kLinesPerThread) break;
  }
  finished.store(true);
  watchdog.join();
  std::printf("%d rounds of %d threads\n", rounds_run, threads_n);
  std::lock_guard lk(mu);
  EXPECT_FALSE(hung.load()) << hung_state;
}

}  // namespace
}  // namespace scribbet
