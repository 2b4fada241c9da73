#include "ostrel/db/index/stale_sweep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/docs/index_db_test_util.h"
#include "ostrel/db/index/index_test_util.h"
#include "ostrel/db/index_encoding.h"

namespace ostrel::db::index {
namespace {

using testing::IndexedDB;
using testing::Show;

const base::ContextPtr& Bg() {
  return IndexBg();
}

std::string Entry(const std::string& coll, const std::string& field, const Value& v, const std::string& id) {
  return entryKeysFor(makeIndexEntryPrefix(coll, field), v, id, IndexType::General)[0];
}

SweepOptions Fast(int batch = 0) {
  SweepOptions o;
  o.BatchSize = batch;
  o.DisableThrottle = true;
  return o;
}

TEST(StaleSweepTest, EmptyDatabase) {
  IndexedDB t;
  auto st = t.ix().SweepStaleIndexEntries(Bg(), Fast());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Examined, 0);
  EXPECT_EQ(st->Deleted, 0);
  EXPECT_TRUE(st->Done);
  EXPECT_FALSE(t.engine().Get(Bg(), kSweepCheckpointKey));
}

TEST(StaleSweepTest, RemovesOnlyTrulyStaleEntries) {
  IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices(
      "jobs",
      {{"byA", "a", {}, IndexType::General},
       {"byAB", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}}, IndexType::General}}));
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d1","a":1,"b":1})"));
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d3","a":2})"));
  // A value holding the separator byte: its key reads as value "x" and id "y" + sep + "dsep".
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"dsep","a":"x\u001fy"})"));
  auto valid = t.Keys("ix\x1F");
  ASSERT_EQ(valid.size(), 6u);

  std::vector<std::string> stale = {
      Entry("jobs", "gone", Value("v"), "d1"),  // its index was dropped
      Entry("jobs", "a", Value(9.0), "dX"),     // its document was deleted
      Entry("jobs", "a", Value(1.0), "d3"),     // d3's a changed from 1 to 2
      "ix\x1Fjobs\x1F@compound\x1F"
      "old\x1F"
      "6e3731\x1F"
      "6e3731\x1F"
      "d1",  // compound index gone
  };
  auto ab = std::dynamic_pointer_cast<compoundIndex>(t.ix().GetIndex("jobs", "byAB"));
  stale.push_back(
      ab->formatCompoundIndexKeys(List{Value(7.0), Value()}, "d3")->at(0));  // d3 no longer gives it
  for (const auto& k : stale) ASSERT_TRUE(t.engine().Put(Bg(), k, ""));
  // A document whose record does not decode keeps its entries.
  ASSERT_TRUE(t.engine().Put(Bg(), makeDocIdForEngine("jobs", "dbad"), "garbage"));
  std::string bad_entry = Entry("jobs", "a", Value(5.0), "dbad");
  ASSERT_TRUE(t.engine().Put(Bg(), bad_entry, ""));

  auto st = t.ix().SweepStaleIndexEntries(Bg(), Fast());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Examined, static_cast<int64_t>(valid.size() + stale.size() + 1));
  EXPECT_EQ(st->Deleted, static_cast<int64_t>(stale.size()));
  EXPECT_TRUE(st->Done);
  auto left = t.Keys("ix\x1F");
  valid.push_back(bad_entry);
  std::sort(valid.begin(), valid.end());
  ASSERT_EQ(left.size(), valid.size());
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(Show(left[i]), Show(valid[i]));
}

TEST(StaleSweepTest, ProgressCheckpointResumeAndCancel) {
  IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byA", "a", {}, IndexType::General}}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.Upsert("jobs", fmt::format(R"({{"_id":"d{}","a":{}}})", i, i)));
  auto keys = t.Keys("ix\x1F");
  ASSERT_EQ(keys.size(), 5u);

  std::vector<int64_t> seen;
  std::string first_checkpoint;
  auto o = Fast(2);
  o.OnProgress = [&](const SweepStats& s) {
    seen.push_back(s.Examined);
    if (seen.size() == 1) first_checkpoint = t.engine().Get(Bg(), kSweepCheckpointKey).value_or("");
  };
  auto st = t.ix().SweepStaleIndexEntries(Bg(), o);
  ASSERT_TRUE(st);
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 4, 5}));
  EXPECT_EQ(Show(first_checkpoint), Show(keys[1] + '\0'));
  EXPECT_FALSE(t.engine().Get(Bg(), kSweepCheckpointKey));

  o.Resume = true;
  o.OnProgress = nullptr;
  EXPECT_EQ(t.ix().SweepStaleIndexEntries(Bg(), o)->Examined, 5);

  // Cancelled during the pause: the context's error, not done, the checkpoint after the 2nd key.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  SweepOptions slow;
  slow.BatchSize = 2;
  slow.SleepBetweenBatches = std::chrono::seconds(30);
  slow.OnProgress = [&, c = cancel](const SweepStats&) { c(); };
  auto cancelled = t.ix().SweepStaleIndexEntries(ctx, slow);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::Canceled)) << cancelled.error().message();
  EXPECT_EQ(Show(*t.engine().Get(Bg(), kSweepCheckpointKey)), Show(keys[1] + '\0'));

  // Resuming examines only what follows the checkpoint.
  slow.OnProgress = nullptr;
  auto resumed = t.ix().SweepStaleIndexEntries(Bg(), [&] {
    auto r = Fast(2);
    r.Resume = true;
    return r;
  }());
  EXPECT_EQ(resumed->Examined, 3);
  EXPECT_TRUE(resumed->Done);
}

// A context that ends in the middle of a batch: the checkpoint still names the last examined
// key, so a resumed run neither repeats nor skips entries.
TEST(StaleSweepTest, ContextEndingMidBatchRecordsTheLastExaminedKey) {
  IndexedDB t;
  constexpr int kEntries = 50000;
  // Keys without a field segment are never stale, so every run leaves them all in place.
  auto batch = t.engine().EngineBatch(0);
  ASSERT_TRUE(batch);
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE((*batch)->Put(fmt::format("ix\x1Fjobs\x1F{:06d}", i), ""));
  ASSERT_TRUE((*batch)->Commit(Bg()));
  auto keys = t.Keys("ix\x1F");
  ASSERT_EQ(keys.size(), static_cast<size_t>(kEntries));
  // One batch covers the whole walk, so a cancel that lands after the first key and before the
  // end lands inside a batch. The walk's speed is unknown: the delay adapts until one does.
  bool landed = false;
  double delay_us = 1000;
  for (int attempt = 0; attempt < 60 && !landed; ++attempt) {
    auto [ctx, cancel] = base::Context::WithCancel(Bg());
    int64_t examined = 0;
    auto o = Fast(kEntries * 2);
    o.OnProgress = [&](const SweepStats& s) { examined = s.Examined; };
    std::thread canceller([c = cancel, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(delay_us)));
      c();
    });
    auto run = t.ix().SweepStaleIndexEntries(ctx, o);
    canceller.join();
    if (run) {
      delay_us *= 0.7;  // finished before the cancel
      continue;
    }
    ASSERT_TRUE(run.error().Is(base::Canceled)) << run.error().message();
    if (examined == 0) {
      delay_us *= 1.5;  // cancelled before the first key
      continue;
    }
    auto cp = t.engine().Get(Bg(), kSweepCheckpointKey);
    ASSERT_TRUE(cp) << "no checkpoint after " << examined << " examined entries";
    EXPECT_EQ(Show(*cp), Show(keys[static_cast<size_t>(examined - 1)] + '\0'));
    landed = true;
  }
  EXPECT_TRUE(landed) << "no cancel landed inside the walk";
}

TEST(StaleSweepTest, UnloadableRegistryIsNotTheAbsenceOfIndexes) {
  IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byA", "a", {}, IndexType::General}}));
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d1","a":1})"));
  ASSERT_TRUE(t.engine().Put(Bg(), Entry("jobs", "zz", Value("x"), "d1"), ""));
  ASSERT_TRUE(t.engine().Put(Bg(),
                             "im\x1Fjobs\x1F"
                             "broken\x1F"
                             "x",
                             "{not json"));
  t.ix().Invalidate("jobs");
  auto st = t.ix().SweepStaleIndexEntries(Bg(), Fast());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Examined, 2);
  EXPECT_EQ(st->Deleted, 0);
  EXPECT_EQ(t.Keys("ix\x1F").size(), 2u);
}

// Writers keep changing documents back and forth while sweeps run: an entry a writer has just
// written for its document's current value must never be taken away, and the ghosts go.
TEST(StaleSweepTest, SweepWhileWritersRun) {
  IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byA", "a", {}, IndexType::General}}));
  constexpr int kDocs = 40;
  for (int i = 0; i < kDocs; ++i) ASSERT_TRUE(t.Upsert("jobs", fmt::format(R"({{"_id":"d{}","a":0}})", i)));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w * 7919 + 1));
      while (!stop.load()) {
        int d = static_cast<int>(rng() % kDocs);
        int v = static_cast<int>(rng() % 3);
        auto st = t.Upsert("jobs", fmt::format(R"({{"_id":"d{}","a":{}}})", d, v));
        EXPECT_TRUE(st) << st.error().message();
        writes++;
      }
    });
  }
  int64_t deleted = 0;
  for (int round = 0; round < 30; ++round) {
    for (int g = 0; g < 5; ++g) {
      ASSERT_TRUE(
          t.engine().Put(Bg(), Entry("jobs", "a", Value(1.0), fmt::format("ghost{}-{}", round, g)), ""));
    }
    auto st = t.ix().SweepStaleIndexEntries(Bg(), Fast(8));
    ASSERT_TRUE(st) << st.error().message();
    deleted += st->Deleted;
  }
  stop = true;
  for (auto& th : writers) th.join();
  EXPECT_GT(writes.load(), 100);
  EXPECT_GE(deleted, 150);
  // Every document's entry for its current value is there.
  auto idx = t.ix().GetIndex("jobs", "byA");
  for (int i = 0; i < kDocs; ++i) {
    std::string id = fmt::format("d{}", i);
    auto doc = t.Coll("jobs")->Get(Bg(), id, nullptr);
    ASSERT_TRUE(doc);
    auto a = (*doc)->Map().at("a");
    auto ids = *idx->Find(a, 0);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // One quiet sweep leaves exactly one entry per document.
  ASSERT_TRUE(t.ix().SweepStaleIndexEntries(Bg(), Fast()));
  EXPECT_EQ(t.Keys("ix\x1F").size(), static_cast<size_t>(kDocs));
}

}  // namespace
}  // namespace ostrel::db::index
