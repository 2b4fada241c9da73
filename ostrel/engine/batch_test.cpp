#include "ostrel/engine/batch.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/engine/test_util.h"
#include "ostrel/errors.h"

namespace ostrel::engine {
namespace {

base::ContextPtr Bg() { return base::Background(); }

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingLog>();
    engine_ = CelerantEngine::New(dir_ / "db", {WithLogger(log_)}).value();
  }
  std::shared_ptr<CelerantBatchWriter> Batch(int auto_commit = 0) { return engine_->NewBatch(auto_commit).value(); }

  TempDir dir_;
  std::shared_ptr<RecordingLog> log_;
  std::unique_ptr<CelerantEngine> engine_;
};

TEST_F(BatchTest, ReadsItsOwnWritesBeforeCommit) {
  ASSERT_TRUE(engine_->Put(Bg(), "k", "old"));
  auto b = Batch();
  ASSERT_TRUE(b->Put("k", "new"));
  ASSERT_TRUE(b->Put("fresh", "f"));
  EXPECT_EQ(b->Get(Bg(), "k").value(), "new");
  EXPECT_EQ(b->Get(Bg(), "fresh").value(), "f");
  EXPECT_TRUE(b->Exists(Bg(), "fresh").value());
  EXPECT_EQ(engine_->Get(Bg(), "k").value(), "old");
  EXPECT_TRUE(engine_->Get(Bg(), "fresh").error().Is(ErrNotFound));
  EXPECT_TRUE(b->Get(Bg(), "never").error().Is(ErrNotFound));
  EXPECT_FALSE(b->Exists(Bg(), "never").value());

  ASSERT_TRUE(b->Commit(Bg()));
  EXPECT_EQ(engine_->Get(Bg(), "k").value(), "new");  // the cached "old" was replaced
  EXPECT_EQ(engine_->Get(Bg(), "fresh").value(), "f");
}

TEST_F(BatchTest, StagedDeletesAndPutsOfOneKey) {
  ASSERT_TRUE(engine_->Put(Bg(), "a", "1"));
  ASSERT_TRUE(engine_->Put(Bg(), "b", "2"));
  ASSERT_TRUE(engine_->Put(Bg(), "c", "3"));
  auto b = Batch();
  ASSERT_TRUE(b->Delete("b"));
  EXPECT_TRUE(b->Get(Bg(), "b").error().Is(ErrNotFound));
  EXPECT_FALSE(b->Exists(Bg(), "b").value());
  Pairs seen;
  ASSERT_TRUE(b->Iterate(Bg(), "", "", Collect(seen)));
  EXPECT_EQ(seen, (Pairs{{"a", "1"}, {"c", "3"}}));

  // Delete then put: the put wins.
  ASSERT_TRUE(b->Delete("c"));
  ASSERT_TRUE(b->Put("c", "33"));
  EXPECT_EQ(b->Get(Bg(), "c").value(), "33");
  EXPECT_TRUE(b->Exists(Bg(), "c").value());
  // Put then delete: the delete wins.
  ASSERT_TRUE(b->Put("d", "4"));
  ASSERT_TRUE(b->Delete("d"));
  ASSERT_TRUE(b->Commit(Bg()));

  EXPECT_TRUE(engine_->Get(Bg(), "b").error().Is(ErrNotFound));
  EXPECT_EQ(engine_->Get(Bg(), "c").value(), "33");
  EXPECT_TRUE(engine_->Get(Bg(), "d").error().Is(ErrNotFound));
  auto& core = EngineTestPeer::core(*engine_);
  EXPECT_FALSE(core.value_cache->Contains("d"));
  EXPECT_FALSE(core.value_cache->Contains("b"));
}

// The read-your-writes index is built at the first read that needs it (here a value too large
// for the cache, then a walk) from what was staged before, and takes later operations directly.
TEST_F(BatchTest, ReadsBeforeAndAfterTheIndexIsBuilt) {
  const std::string big(4096, 'v');
  ASSERT_TRUE(engine_->Put(Bg(), "b", "stored"));
  ASSERT_TRUE(engine_->Put(Bg(), "e", "stored"));
  auto b = Batch();
  ASSERT_TRUE(b->Put("a", big));
  ASSERT_TRUE(b->Delete("b"));
  ASSERT_TRUE(b->Put("c", "1"));
  ASSERT_TRUE(b->Put("c", "2"));
  EXPECT_EQ(b->Get(Bg(), "a").value(), big);
  ASSERT_TRUE(b->Put("d", big + "d"));
  ASSERT_TRUE(b->Delete("e"));
  EXPECT_EQ(b->Get(Bg(), "d").value(), big + "d");
  EXPECT_EQ(b->Get(Bg(), "c").value(), "2");
  Pairs seen;
  ASSERT_TRUE(b->Iterate(Bg(), "", "", Collect(seen)));
  EXPECT_EQ(seen, (Pairs{{"a", big}, {"c", "2"}, {"d", big + "d"}}));
  ASSERT_TRUE(b->Commit(Bg()));
  EXPECT_EQ(engine_->Get(Bg(), "a").value(), big);
  EXPECT_TRUE(engine_->Get(Bg(), "b").error().Is(ErrNotFound));
  EXPECT_EQ(engine_->Get(Bg(), "c").value(), "2");
  EXPECT_EQ(engine_->Get(Bg(), "d").value(), big + "d");
  EXPECT_TRUE(engine_->Get(Bg(), "e").error().Is(ErrNotFound));
}

TEST_F(BatchTest, AutomaticCommit) {
  auto b = Batch(3);
  ASSERT_TRUE(b->Put("a", "1"));
  ASSERT_TRUE(b->Put("b", "2"));
  EXPECT_TRUE(engine_->Get(Bg(), "a").error().Is(ErrNotFound));
  ASSERT_TRUE(b->Delete("zz"));  // the third staged operation commits all three
  EXPECT_EQ(engine_->Get(Bg(), "a").value(), "1");
  EXPECT_EQ(engine_->Get(Bg(), "b").value(), "2");
  ASSERT_TRUE(b->Put("c", "3"));
  EXPECT_EQ(b->Get(Bg(), "c").value(), "3");
  // Rollback keeps a batch with automatic commits usable and empty.
  ASSERT_TRUE(b->Rollback());
  EXPECT_TRUE(b->Get(Bg(), "c").error().Is(ErrNotFound));
  ASSERT_TRUE(b->Put("e", "5"));
  ASSERT_TRUE(b->Commit(Bg()));
  EXPECT_EQ(engine_->Get(Bg(), "e").value(), "5");
  EXPECT_TRUE(engine_->Get(Bg(), "c").error().Is(ErrNotFound));
}

// A failed automatic commit sticks: every later operation but Rollback answers it.
TEST_F(BatchTest, FailedAutomaticCommitIsSticky) {
  ASSERT_TRUE(engine_->Close());
  engine_ =
      CelerantEngine::New(dir_ / "db", {WithLogger(log_), [](Options& o) { o.ReadOnly = true; }}).value();
  auto b = Batch(2);
  ASSERT_TRUE(b->Put("a", "1"));
  auto failed = b->Put("b", "2");  // the second operation commits, which a read-only store refuses
  ASSERT_FALSE(failed);
  EXPECT_TRUE(log_->Has("bw.Put", "batch.Commit"));
  EXPECT_EQ(b->Get(Bg(), "a").error(), failed.error());
  EXPECT_EQ(b->Commit(Bg()).error(), failed.error());
  EXPECT_TRUE(log_->Has("bw.Commit", "batch.error"));
  EXPECT_TRUE(b->Rollback());
  EXPECT_EQ(b->Put("c", "3").error(), failed.error());

  // A failed explicit commit finishes the batch.
  auto c = Batch();
  ASSERT_TRUE(c->Put("a", "1"));
  EXPECT_FALSE(c->Commit(Bg()));
  EXPECT_TRUE(log_->Has("bw.Commit", "batch.Commit"));
  EXPECT_TRUE(c->Put("a", "1").error().Is(ErrEngineClosed));
}

TEST_F(BatchTest, FinishedBatchRefusesEverythingButRollback) {
  auto empty = Batch();
  ASSERT_TRUE(empty->Commit(Bg()));
  EXPECT_TRUE(empty->Put("a", "1").error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Delete("a").error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Get(Bg(), "a").error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Exists(Bg(), "a").error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Commit(Bg()).error().Is(ErrEngineClosed));
  Pairs none;
  EXPECT_TRUE(empty->Iterate(Bg(), "", "", Collect(none)).error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Rollback());

  auto rolled = Batch();
  ASSERT_TRUE(rolled->Put("a", "1"));
  ASSERT_TRUE(rolled->Rollback());
  EXPECT_TRUE(rolled->Put("a", "1").error().Is(ErrEngineClosed));
  EXPECT_TRUE(engine_->Get(Bg(), "a").error().Is(ErrNotFound));

  // A done context leaves the batch usable.
  auto b = Batch();
  ASSERT_TRUE(b->Put("a", "1"));
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  EXPECT_TRUE(b->Commit(ctx).error().Is(base::Canceled));
  EXPECT_TRUE(log_->Has("bw.Commit", "ctx.Err"));
  ASSERT_TRUE(b->Commit(Bg()));
  EXPECT_EQ(engine_->Get(Bg(), "a").value(), "1");

  // Dropping a batch without commit writes nothing.
  {
    auto dropped = Batch();
    ASSERT_TRUE(dropped->Put("gone", "x"));
  }
  EXPECT_TRUE(engine_->Get(Bg(), "gone").error().Is(ErrNotFound));
}

// The store's merged batch iterator lets staged keys outside the window through (above the
// upper bound going backwards, below the lower bound going backwards); the walk must not.
TEST_F(BatchTest, BoundedWalksWithStagedKeysOutsideTheWindow) {
  for (auto k : {"b", "c", "d", "e"}) ASSERT_TRUE(engine_->Put(Bg(), k, std::string("s-") + k));
  auto b = Batch();
  for (auto k : {"a", "aa", "bb", "cc", "dd", "f", "zz"}) ASSERT_TRUE(b->Put(k, std::string("t-") + k));
  ASSERT_TRUE(b->Delete("c"));
  ASSERT_TRUE(b->Put("d", "t-d"));

  struct Case {
    std::string name;
    bool reverse;
    std::string lower, upper;
    std::vector<std::string> want;
  } cases[] = {
      {"forward", false, "b", "d", {"b", "bb", "cc"}},
      {"reverse", true, "b", "d", {"cc", "bb", "b"}},
      {"forward between keys", false, "ab", "dd", {"b", "bb", "cc", "d"}},
      {"reverse between keys", true, "ab", "dd", {"d", "cc", "bb", "b"}},
      {"forward open below", false, "", "b", {"a", "aa"}},
      {"reverse open below", true, "", "b", {"aa", "a"}},
      {"forward open above", false, "e", "", {"e", "f", "zz"}},
      {"reverse open above", true, "e", "", {"zz", "f", "e"}},
      {"whole", false, "", "", {"a", "aa", "b", "bb", "cc", "d", "dd", "e", "f", "zz"}},
      {"reverse whole", true, "", "", {"zz", "f", "e", "dd", "d", "cc", "bb", "b", "aa", "a"}},
      {"staged only window", false, "f", "g", {"f"}},
      {"reverse staged only window", true, "f", "g", {"f"}},
      {"window below everything", true, "0", "1", {}},
      {"equal bounds", false, "c", "c", {}},
  };
  for (const auto& tc : cases) {
    Pairs got;
    auto st = tc.reverse ? b->IterateReverse(Bg(), tc.upper, tc.lower, Collect(got))
                         : b->Iterate(Bg(), tc.lower, tc.upper, Collect(got));
    ASSERT_TRUE(st) << tc.name << ": " << st.error().message();
    EXPECT_EQ(Keys(got), tc.want) << tc.name;
    for (const auto& [k, v] : got) {
      const bool staged = k != "b" && k != "e";
      EXPECT_EQ(v, (staged ? "t-" : "s-") + k) << tc.name;
    }
    // The two-bound form walks backwards when the first bound sorts after the second.
    if (tc.reverse && !tc.lower.empty() && !tc.upper.empty()) {
      Pairs swapped;
      ASSERT_TRUE(b->Iterate(Bg(), tc.upper, tc.lower, Collect(swapped))) << tc.name;
      EXPECT_EQ(swapped, got) << tc.name << " (two-bound form)";
    }
  }
}

TEST_F(BatchTest, WalkCallbackRules) {
  auto b = Batch();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(b->Put(fmt::format("k{:03}", i), "v"));
  int calls = 0;
  ASSERT_TRUE(b->Iterate(Bg(), "", "", [&](auto, auto) -> base::Result<bool> { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);

  const base::Error boom("boom");
  auto st = b->Iterate(Bg(), "", "", [&](auto, auto) -> base::Result<bool> { return base::Fail(boom); });
  EXPECT_EQ(st.error(), boom);
  EXPECT_TRUE(log_->Has("bw.Iterate", "callback"));

  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  calls = 0;
  st = b->Iterate(ctx, "", "", [&, cancel = cancel](auto, auto) -> base::Result<bool> {
    if (++calls == 10) cancel();
    return true;
  });
  EXPECT_TRUE(st.error().Is(base::Canceled));
  EXPECT_EQ(calls, 99);
}

// Closing the engine while a batch walk's callback reads the engine must not deadlock: the
// callback's reads are refused and the walk ends, then the close completes.
TEST_F(BatchTest, CloseDuringABatchWalkThatReadsTheEngine) {
  ASSERT_TRUE(engine_->Put(Bg(), "a", "1"));
  auto b = Batch();
  ASSERT_TRUE(b->Put("b", "2"));
  std::thread closer;
  base::Status closed;
  bool refused = false;
  auto st = b->Iterate(Bg(), "", "", [&](std::string_view, std::string_view) -> base::Result<bool> {
    if (!closer.joinable()) closer = std::thread([&] { closed = engine_->Close(); });
    for (int i = 0; i < 2000 && !refused; ++i) {
      auto got = engine_->Get(Bg(), "a");
      refused = !got && got.error().Is(ErrEngineClosed);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  });
  closer.join();
  EXPECT_TRUE(st);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(b->Put("c", "3").error().Is(ErrEngineClosed));
}

// The commit refills the cache from the values the batch kept: a key staged twice is cached with
// its last value, a key whose last value is too large to cache is not cached at all, and a key
// deleted after its put is gone. Checked with both refill modes.
TEST_F(BatchTest, CommitRefillsTheCacheWithEachKeysLastValue) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous refill" : "refill in the commit");
    engine_.reset();
    engine_ = CelerantEngine::New(dir_ / (async ? "refill-async" : "refill"), {[async](Options& o) {
                                    o.CachedValMaxSize = 16;
                                    o.AsyncDocCacheInBatch = async;
                                  }})
                  .value();
    const std::string big(40, 'b');
    ASSERT_TRUE(engine_->Put(Bg(), "grown", "old"));
    ASSERT_TRUE(engine_->Get(Bg(), "grown"));  // cached
    auto b = Batch();
    ASSERT_TRUE(b->Put("twice", "first"));
    ASSERT_TRUE(b->Put("twice", "second"));
    ASSERT_TRUE(b->Put("grown", "small"));
    ASSERT_TRUE(b->Put("grown", big));
    ASSERT_TRUE(b->Put("gone", "g"));
    ASSERT_TRUE(b->Delete("gone"));
    ASSERT_TRUE(b->Commit(Bg()));
    auto& cache = *EngineTestPeer::core(*engine_).value_cache;
    // One refill job fills every key of the commit: once one is there, all are done.
    for (int i = 0; i < 1000 && !cache.Contains("twice"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cache.Get("twice").value_or("absent"), "second");
    EXPECT_FALSE(cache.Get("grown").has_value());
    EXPECT_FALSE(cache.Get("gone").has_value());
    EXPECT_EQ(engine_->Get(Bg(), "grown").value(), big);
  }
}

TEST_F(BatchTest, AsynchronousCacheUpkeep) {
  engine_.reset();
  engine_ = CelerantEngine::New(dir_ / "async", {[](Options& o) { o.AsyncDocCacheInBatch = true; }}).value();
  ASSERT_TRUE(engine_->Put(Bg(), "k", "old"));
  auto b = Batch();
  ASSERT_TRUE(b->Put("k", "new"));
  ASSERT_TRUE(b->Commit(Bg()));
  // The stale entry is dropped before Commit returns; only the refill is left to the worker.
  EXPECT_EQ(engine_->Get(Bg(), "k").value(), "new");
  ASSERT_TRUE(engine_->Close());
}

}  // namespace
}  // namespace ostrel::engine
