#include "ostrel/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/comparator.h>
#include <rocksdb/transaction_log.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "ostrel/engine/batch.h"
#include "ostrel/engine/core.h"
#include "ostrel/engine/test_util.h"
#include "ostrel/errors.h"

namespace ostrel::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

base::ContextPtr Bg() {
  return base::Background();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open(std::vector<Option> extra = {}) {
    engine_.reset();
    log_ = std::make_shared<RecordingLog>();
    std::vector<Option> opts{WithLogger(log_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto e = CelerantEngine::New(dir_ / "db", opts);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
  }

  void PutAll(std::initializer_list<std::string_view> keys) {
    for (auto k : keys) ASSERT_TRUE(engine_->Put(Bg(), k, std::string("v-") + std::string(k)));
  }

  TempDir dir_;
  std::shared_ptr<RecordingLog> log_;
  std::unique_ptr<CelerantEngine> engine_;
};

TEST_F(EngineTest, PointOperations) {
  auto missing = engine_->Get(Bg(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "document not found");
  EXPECT_EQ(engine_->Exists(Bg(), "nope").value(), false);
  EXPECT_TRUE(engine_->Delete(Bg(), "nope"));

  ASSERT_TRUE(engine_->Put(Bg(), "k", "v1"));
  EXPECT_EQ(engine_->Get(Bg(), "k").value(), "v1");
  EXPECT_TRUE(engine_->Exists(Bg(), "k").value());
  ASSERT_TRUE(engine_->Put(Bg(), "k", std::string("v\0two", 5)));
  EXPECT_EQ(engine_->Get(Bg(), "k").value(), std::string("v\0two", 5));
  ASSERT_TRUE(engine_->Delete(Bg(), "k"));
  EXPECT_TRUE(engine_->Get(Bg(), "k").error().Is(ErrNotFound));
  EXPECT_FALSE(engine_->Exists(Bg(), "k").value());

  // Values survive a reopen.
  ASSERT_TRUE(engine_->Put(Bg(), "durable", "yes"));
  ASSERT_TRUE(engine_->Close());
  Open();
  EXPECT_EQ(engine_->Get(Bg(), "durable").value(), "yes");
}

// What View hands its visitor, once, or the error it fails with (the visitor then unseen).
base::Result<std::string> Viewed(ostrel::Engine& e, const base::ContextPtr& ctx, std::string_view key) {
  std::string seen;
  int calls = 0;
  auto visit = [&](std::string_view v) {
    seen.assign(v);
    ++calls;
    return true;
  };
  const base::Status st = e.View(ctx, key, visit);
  EXPECT_EQ(calls, st ? 1 : 0) << key;
  if (!st) return base::Fail(st.error());
  return seen;
}

// View sees what Get reads: from the store (filling the cache for short values, as Get does),
// from the cache, and with no cache at all.
TEST_F(EngineTest, ViewSeesWhatGetReads) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"short", "v1"}, {"empty", ""}, {"binary", std::string("v\0two", 5)}, {"long", std::string(5000, 'l')}};
  for (const bool cached : {true, false}) {
    if (!cached) Open({[](Options& o) { o.DocumentCacheSize = 0; }});
    for (const auto& [k, v] : stored) ASSERT_TRUE(engine_->Put(Bg(), k, v));
    ValueCache* cache = EngineTestPeer::core(*engine_).value_cache.get();
    if (cache) cache->Clear();
    for (const auto& [k, v] : stored) {
      EXPECT_EQ(Viewed(*engine_, Bg(), k).value(), v) << k;
      if (cache) {
        EXPECT_EQ(cache->Contains(k), v.size() < 2048) << k;
      }
      EXPECT_EQ(Viewed(*engine_, Bg(), k).value(), engine_->Get(Bg(), k).value()) << k;
    }
    EXPECT_TRUE(Viewed(*engine_, Bg(), "nope").error().Is(ErrNotFound));
  }
}

// What ViewMany hands its visitor for each position, or the error it fails with; a position
// seen twice is a fault.
base::Result<std::map<size_t, std::string>> ViewedMany(ostrel::Engine& e, const base::ContextPtr& ctx,
                                                       const std::vector<std::string_view>& keys) {
  std::map<size_t, std::string> seen;
  auto visit = [&](size_t i, std::string_view v) {
    EXPECT_LT(i, keys.size());
    EXPECT_TRUE(seen.emplace(i, std::string(v)).second) << "position " << i << " seen twice";
  };
  RETURN_IF_ERROR(e.ViewMany(ctx, keys, visit));
  return seen;
}

// A batched read sees what View sees for every key, in each cache mode: values from the cache
// and from the store (long ones are never cached), keys never written or deleted left out, a
// key given twice seen at both places, and a value rewritten between two reads seen new (the
// first read filled the cache with the old one); refused once the context ends or the engine
// closes.
TEST_F(EngineTest, ViewManySeesWhatViewSees) {
  const struct {
    const char* name;
    std::vector<Option> opts;
  } modes[] = {
      {"cached", {}},
      {"one cache shard", {[](Options& o) { o.DocumentCacheSize = 100; }}},
      {"no cache", {[](Options& o) { o.DocumentCacheSize = 0; }}},
      {"encrypting", {[](Options& o) { o.EncryptionPassphrase = "pass"; }}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    engine_.reset();
    std::filesystem::remove_all(dir_ / "db");
    Open(mode.opts);
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"a", "v1"}, {"empty", ""}, {"binary", std::string("v\0two", 5)}, {"long", std::string(5000, 'l')},
        {"gone", "x"}};
    for (const auto& [k, v] : stored) ASSERT_TRUE(engine_->Put(Bg(), k, v));
    ASSERT_TRUE(engine_->Compact());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(engine_->Put(Bg(), "m" + std::to_string(i), "w" + std::to_string(i)));
    ASSERT_TRUE(engine_->Delete(Bg(), "gone"));
    std::vector<std::string> names = {"long", "a", "nope", "empty", "gone", "binary", "a"};
    for (int i = 39; i >= 0; --i) names.push_back("m" + std::to_string(i));
    const std::vector<std::string_view> keys(names.begin(), names.end());
    auto expect = [&] {
      std::map<size_t, std::string> want;
      for (size_t i = 0; i < keys.size(); ++i) {
        auto v = Viewed(*engine_, Bg(), keys[i]);
        if (v) want.emplace(i, *v);
      }
      return want;
    };
    // Cold (every value from the store), warm (short values from the cache), after rewrites.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (round == 2) {
        ASSERT_TRUE(engine_->Put(Bg(), "a", "v2"));
        ASSERT_TRUE(engine_->Put(Bg(), "m7", std::string(3000, 'n')));
        ASSERT_TRUE(engine_->Put(Bg(), "long", "short now"));
      }
      auto got = ViewedMany(*engine_, Bg(), keys);
      ASSERT_TRUE(got) << got.error().message();
      const auto want = expect();
      EXPECT_EQ(*got, want);
      EXPECT_EQ(got->size(), keys.size() - 2);  // "nope" and "gone"
      if (round == 2) {
        EXPECT_EQ(got->at(1), "v2");
        EXPECT_EQ(got->at(6), "v2");
        EXPECT_EQ(got->at(0), "short now");
      }
    }
    EXPECT_TRUE(ViewedMany(*engine_, Bg(), {}).value().empty());
    auto [ended, cancel] = base::Context::WithCancel(Bg());
    cancel();
    EXPECT_TRUE(ViewedMany(*engine_, ended, keys).error().Is(base::Canceled));
    ASSERT_TRUE(engine_->Close());
    EXPECT_TRUE(ViewedMany(*engine_, Bg(), keys).error().Is(ErrEngineClosed));
  }
}

// One pass over the store for many keys: stored ones (in the memtable and, after a compaction,
// in table files), deleted ones and never-written ones, with duplicates; refused once closed.
TEST_F(EngineTest, ExistsManyAnswersEachKey) {
  PutAll({"a", "c", "e"});
  ASSERT_TRUE(engine_->Compact());
  PutAll({"f"});
  ASSERT_TRUE(engine_->Delete(Bg(), "c"));
  const std::vector<std::string> keys{"a", "b", "c", "e", "f", "a", "zz"};
  EXPECT_EQ(engine_->ExistsMany(Bg(), keys).value(),
            (std::vector<bool>{true, false, false, true, true, true, false}));
  EXPECT_TRUE(engine_->ExistsMany(Bg(), {}).value().empty());
  ASSERT_TRUE(engine_->Close());
  EXPECT_TRUE(engine_->ExistsMany(Bg(), keys).error().Is(ErrEngineClosed));
}

// Keys under one long prefix in shuffled order, some in a table file, some in the memtable,
// some never written, and some alike in their first bytes after the prefix (a zero byte
// against the end of a shorter key): each answer lands at its own key.
TEST_F(EngineTest, ExistsManyAnswersShuffledKeysInPlace) {
  const std::string pre = std::string("coll\0docs\0", 10);
  std::vector<std::string> keys;
  std::vector<bool> want;
  for (int i = 0; i < 300; ++i) keys.push_back(pre + std::to_string(i));
  for (const std::string& tail :
       std::vector<std::string>{"12345678", "12345678a", "1234567", std::string("1\0", 2), std::string("7\0\0", 3)}) {
    keys.push_back(pre + tail);
  }
  auto stored_early = [&](size_t i) { return i < 300 ? i % 3 == 0 : i % 2 == 0; };
  auto stored_late = [&](size_t i) { return i < 300 && i % 3 == 1; };
  for (size_t i = 0; i < keys.size(); ++i) {
    if (stored_early(i)) {
      ASSERT_TRUE(engine_->Put(Bg(), keys[i], "v"));
    }
  }
  ASSERT_TRUE(engine_->Compact());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (stored_late(i)) {
      ASSERT_TRUE(engine_->Put(Bg(), keys[i], "v"));
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) want.push_back(stored_early(i) || stored_late(i));
  std::vector<size_t> perm(keys.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
  std::vector<std::string> asked;
  std::vector<bool> expected;
  for (size_t i : perm) {
    asked.push_back(keys[i]);
    expected.push_back(want[i]);
  }
  EXPECT_EQ(engine_->ExistsMany(Bg(), asked).value(), expected);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<bool> sorted_want;
  for (const auto& k : sorted) sorted_want.push_back(want[static_cast<size_t>(std::find(keys.begin(), keys.end(), k) - keys.begin())]);
  EXPECT_EQ(engine_->ExistsMany(Bg(), sorted).value(), sorted_want);
}

// A bulk write stores each value as its pieces joined, all keys at once, and leaves the cache
// holding what is stored (refilled from the written batch: plain, asynchronous, encrypting),
// never the old value nor one above the size limit; of a key given twice the later value
// stays. Puts marked absent, among the others, are stored all the same and read back as stored,
// also where the key once held a value that was cached and then deleted. An ended context or a
// closed engine writes nothing.
TEST_F(EngineTest, PutManyStoresJoinedPiecesAndCachesWhatIsStored) {
  const struct {
    const char* name;
    Option opt;
  } configs[] = {
      {"plain", [](Options& o) { o.CachedValMaxSize = 16; }},
      {"asynchronous refill",
       [](Options& o) {
         o.CachedValMaxSize = 16;
         o.AsyncDocCacheInBatch = true;
       }},
      {"no cache", [](Options& o) { o.DocumentCacheSize = 0; }},
      {"encrypting",
       [](Options& o) {
         o.CachedValMaxSize = 16;
         o.EncryptionPassphrase = "pass";
       }},
  };
  const std::string big(40, 'b');
  const std::vector<CelerantEngine::PiecePut> puts = {
      {"old", {"af", "t", "er"}},
      {"twice", {"first", {}, {}}},
      {"gone", {"ne", "w", {}}, true},
      {"one", {"x", {}, {}}},
      {"new", {"fre", "sh", "!"}, true},
      {"empty", {}},
      {"twice", {"sec", "ond", {}}},
      {"big", {std::string_view(big).substr(0, 10), std::string_view(big).substr(10), {}}},
  };
  const std::map<std::string, std::string> want = {{"old", "after"}, {"gone", "new"},  {"one", "x"},     {"new", "fresh!"},
                                                   {"empty", ""},     {"big", big},     {"twice", "second"}};
  for (const auto& c : configs) {
    SCOPED_TRACE(c.name);
    auto e = CelerantEngine::New(dir_ / c.name, {c.opt}).value();
    ASSERT_TRUE(e->Put(Bg(), "old", "before"));
    ASSERT_EQ(e->Get(Bg(), "old").value(), "before");  // now cached
    ASSERT_TRUE(e->Put(Bg(), "gone", "stale"));
    ASSERT_EQ(e->Get(Bg(), "gone").value(), "stale");
    ASSERT_TRUE(e->Delete(Bg(), "gone"));
    ASSERT_TRUE(e->PutMany(Bg(), puts));
    ValueCache* cache = EngineTestPeer::core(*e).plain_cache();
    // One refill job fills every key: once one is there, all are done.
    for (int i = 0; i < 1000 && cache && !cache->Contains("one"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto snap = e->Snapshot().value();
    for (const auto& [k, v] : want) {
      EXPECT_EQ(snap->Get(k).value_or("absent"), v) << k;
      EXPECT_EQ(e->Get(Bg(), k).value_or("absent"), v) << k;
      if (cache) {
        EXPECT_EQ(cache->Get(k).value_or("absent"), k == "big" ? "absent" : v) << k;
      }
    }
    snap->Close();

    auto [ended, cancel] = base::Context::WithCancel(Bg());
    cancel();
    const std::vector<CelerantEngine::PiecePut> late = {{"late", {"v", {}, {}}}};
    EXPECT_TRUE(e->PutMany(ended, late).error().Is(base::Canceled));
    EXPECT_FALSE(e->Exists(Bg(), "late").value());
    ASSERT_TRUE(e->Close());
    EXPECT_TRUE(e->PutMany(Bg(), late).error().Is(ErrEngineClosed));
  }
}

// The order handed to the store is its byte order: keys under one long prefix, random tails
// with zero bytes and high bytes, tails alike in their first eight bytes, differing only in
// length, duplicates (kept in their given order), and no common prefix at all.
TEST(ByteOrderTest, SortsKeysAsTheStoreDoes) {
  std::mt19937 rng(11);
  auto random_tail = [&](size_t max_len) {
    std::string t(rng() % (max_len + 1), '\0');
    for (char& c : t) c = static_cast<char>("\0\x01az\x7f\x80\xff"[rng() % 7]);
    return t;
  };
  const std::string pre = std::string("coll\0docs\0", 10);
  std::vector<std::vector<std::string>> cases;
  cases.push_back({});
  cases.push_back({"only"});
  cases.push_back({"b", "a", "b", ""});
  cases.push_back({pre + "12345678", pre + "12345678a", pre + "1234567", pre + std::string("1234567\0", 8),
                   pre + std::string("1234567\0\0", 9), pre + "12345678"});
  std::vector<std::string> shared, mixed;
  for (int i = 0; i < 500; ++i) shared.push_back(pre + random_tail(12));
  for (int i = 0; i < 500; ++i) mixed.push_back(random_tail(12));
  for (int i = 0; i < 100; ++i) shared.push_back(shared[rng() % shared.size()]);  // repeats, far apart
  cases.push_back(shared);
  cases.push_back(mixed);
  for (const auto& keys : cases) {
    const std::vector<uint32_t> order = ByteOrder(keys);
    ASSERT_EQ(order.size(), keys.size());
    std::vector<uint32_t> seen = order;
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << "not a permutation";
    for (size_t i = 1; i < order.size(); ++i) {
      const int c = rocksdb::BytewiseComparator()->Compare(keys[order[i - 1]], keys[order[i]]);
      EXPECT_LE(c, 0) << "at " << i;
      if (c == 0) {
        EXPECT_LT(order[i - 1], order[i]) << "equal keys out of their given order at " << i;
      }
    }
  }
}

TEST_F(EngineTest, EndedContextIsRefusedFirst) {
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  EXPECT_TRUE(engine_->Put(ctx, "k", "v").error().Is(base::Canceled));
  EXPECT_TRUE(engine_->Get(ctx, "k").error().Is(base::Canceled));
  EXPECT_TRUE(Viewed(*engine_, ctx, "k").error().Is(base::Canceled));
  EXPECT_TRUE(engine_->Delete(ctx, "k").error().Is(base::Canceled));
  EXPECT_TRUE(engine_->Exists(ctx, "k").error().Is(base::Canceled));
  EXPECT_TRUE(engine_->DeleteRange(ctx, "", "").error().Is(base::Canceled));
  EXPECT_TRUE(engine_->Iterate(ctx, "", "", [](auto, auto) -> base::Result<bool> { return true; })
                  .error()
                  .Is(base::Canceled));
  EXPECT_TRUE(log_->Has("Put", "ctx.Err"));
  EXPECT_FALSE(engine_->Exists(Bg(), "k").value());
}

TEST_F(EngineTest, EveryOperationAfterCloseIsRefused) {
  ASSERT_TRUE(engine_->Put(Bg(), "k", "v"));
  ASSERT_TRUE(engine_->Close());
  auto closed = [](const base::Error& e) { return e.Is(ErrEngineClosed); };
  EXPECT_TRUE(closed(engine_->Put(Bg(), "k", "v").error()));
  EXPECT_TRUE(closed(engine_->Get(Bg(), "k").error()));
  EXPECT_TRUE(closed(Viewed(*engine_, Bg(), "k").error()));
  EXPECT_TRUE(closed(engine_->Delete(Bg(), "k").error()));
  EXPECT_TRUE(closed(engine_->Exists(Bg(), "k").error()));
  EXPECT_TRUE(closed(engine_->DeleteRange(Bg(), "", "").error()));
  Pairs none;
  EXPECT_TRUE(closed(engine_->Iterate(Bg(), "", "", Collect(none)).error()));
  EXPECT_TRUE(closed(
      engine_->IterateKeys(Bg(), "", "", true, [](auto) -> base::Result<bool> { return true; }).error()));
  std::vector<std::string> keys;
  EXPECT_TRUE(closed(engine_->AppendKeySuffixes(Bg(), "", "", false, 0, 0, keys).error()));
  EXPECT_TRUE(closed(engine_->EngineBatch(0).error()));
  EXPECT_TRUE(closed(engine_->Snapshot().error()));
  EXPECT_TRUE(closed(engine_->GetRawIterator("", "").error()));
  EXPECT_TRUE(closed(engine_->Compact().error()));
  EXPECT_TRUE(closed(engine_->Stats().error()));
  std::string out_bytes;
  ostrel::StringWriter out(&out_bytes);
  EXPECT_TRUE(closed(engine_->Backup(Bg(), out).error()));
  auto second = engine_->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "storage engine use after close");
}

TEST_F(EngineTest, LifecycleIsTraced) {
  ASSERT_TRUE(engine_->Close());
  bool opened = false, closed = false, store = false;
  for (const auto& e : log_->entries()) {
    // The store's own output arrives as plain comments.
    if (e.fn.empty() && e.comment.find("RocksDB version") != std::string::npos) store = true;
    if (e.severity != scribbet::SeverityTrace) continue;
    if (e.fn == "open" && e.comment == "Storage engine opened at " + dir_ / "db") opened = true;
    if (e.fn == "Close" && e.comment == "Storage engine closed") closed = true;
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(store);
  EXPECT_FALSE(log_->closed);  // a logger the engine was given is not the engine's to close
}

// With InfoLogDir the store's own log (a recovery at open included) is kept in that folder,
// in a bounded number of files however often the engine is opened.
TEST_F(EngineTest, InfoLogDirKeepsTheStoresOwnLogBounded) {
  ASSERT_TRUE(engine_->Put(Bg(), "k", "v"));
  for (int i = 0; i < 8; ++i) Open({[this](Options& o) { o.InfoLogDir = dir_ / "logs"; }});
  ASSERT_TRUE(engine_->Close());
  std::vector<std::string> files;
  std::string current;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) {
    files.push_back(e.path().filename().string());
    if (files.back().ends_with("_LOG")) current = e.path().string();
  }
  EXPECT_LE(files.size(), 4u) << ::testing::PrintToString(files);
  ASSERT_FALSE(current.empty()) << ::testing::PrintToString(files);
  std::ifstream in(current);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("Recovering from manifest file"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db/LOG"));
}

TEST_F(EngineTest, ValueCacheHoldsOnlyShortValues) {
  auto& core = EngineTestPeer::core(*engine_);
  ASSERT_NE(core.value_cache, nullptr);
  ASSERT_TRUE(engine_->Put(Bg(), "short", std::string(2047, 's')));
  ASSERT_TRUE(engine_->Put(Bg(), "long", std::string(2048, 'l')));
  EXPECT_TRUE(core.value_cache->Contains("short"));
  EXPECT_FALSE(core.value_cache->Contains("long"));
  ASSERT_TRUE(engine_->Delete(Bg(), "short"));
  EXPECT_FALSE(core.value_cache->Contains("short"));

  Open({[](Options& o) { o.DocumentCacheSize = 0; }});
  EXPECT_EQ(EngineTestPeer::core(*engine_).value_cache, nullptr);
  EXPECT_EQ(engine_->Get(Bg(), "long").value(), std::string(2048, 'l'));

  Open({[](Options& o) {
    o.CachedValMaxSize = -1;
    o.EncryptionCacheSize = 0;
  }});
  EXPECT_EQ(EngineTestPeer::core(*engine_).cached_val_max, 2048u);
  EXPECT_EQ(EngineTestPeer::core(*engine_).decrypted_cache->capacity(), 2000);
}

// Readers filling the cache race with writers; once the writers are done every read must show
// the last value written, never one a reader cached from before.
TEST_F(EngineTest, ConcurrentWritesNeverLeaveAStaleCachedValue) {
  Open({[](Options& o) { o.SyncWrites = false; }});
  constexpr int kKeys = 8;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        for (int k = 0; k < kKeys; ++k) (void)engine_->Get(Bg(), "key" + std::to_string(k));
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "key" + std::to_string(i % kKeys);
        if (i % 5 == 4) {
          ASSERT_TRUE(engine_->Delete(Bg(), key));
        } else if (i % 7 == 3) {
          auto b = engine_->EngineBatch(0).value();
          ASSERT_TRUE(b->Put(key, "b" + std::to_string(w) + "-" + std::to_string(i)));
          ASSERT_TRUE(b->Commit(Bg()));
        } else {
          ASSERT_TRUE(engine_->Put(Bg(), key, "p" + std::to_string(w) + "-" + std::to_string(i)));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  auto& core = EngineTestPeer::core(*engine_);
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "key" + std::to_string(k);
    auto snap = engine_->Snapshot().value();
    auto stored = snap->Get(key);
    auto cached = core.value_cache->Get(key);
    if (cached) {
      ASSERT_TRUE(stored) << key;
      EXPECT_EQ(*cached, *stored) << key;
    }
  }
}

TEST_F(EngineTest, DeleteRange) {
  PutAll({"a", "b", "c", "d"});
  EXPECT_EQ(engine_->DeleteRange(Bg(), "b", "b").value(), 0);
  EXPECT_EQ(engine_->DeleteRange(Bg(), "d", "b").value(), 0);
  EXPECT_EQ(engine_->DeleteRange(Bg(), "b", "d").value(), 2);
  EXPECT_TRUE(engine_->Get(Bg(), "b").error().Is(ErrNotFound));  // cached value dropped too
  EXPECT_EQ(engine_->Get(Bg(), "d").value(), "v-d");
  EXPECT_EQ(engine_->DeleteRange(Bg(), "", "").value(), 2);
  EXPECT_FALSE(engine_->Exists(Bg(), "a").value());

  auto b = engine_->EngineBatch(0).value();
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(b->Put(fmt::format("k{:05}", i), "x"));
  ASSERT_TRUE(b->Commit(Bg()));
  // An iterator opened before the deletion is pooled and reused for the same kind of bounds;
  // store iterators skip range tombstones, so the deletion must leave plain deletions behind.
  engine_->GetRawIterator("k", "l").value()->Close();
  EXPECT_EQ(engine_->DeleteRange(Bg(), "k", "l").value(), 2500);
  EXPECT_EQ(engine_->Stats().value().DocumentCount, 0);
  auto it = engine_->GetRawIterator("k", "l").value();
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->Close();
  ASSERT_TRUE(engine_->Compact());
  it = engine_->GetRawIterator("k", "l").value();
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->Close();
}

// Each commit of a DeleteRange is one write batch in the store's log, so the log read back
// from just before the call shows how the deletions were split.
TEST_F(EngineTest, DeleteRangeCommitsInBatchesOfTheAutoCommitSize) {
  auto b = engine_->EngineBatch(0).value();
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(b->Put(fmt::format("k{:05}", i), "x"));
  ASSERT_TRUE(b->Commit(Bg()));
  ASSERT_TRUE(engine_->Put(Bg(), "z", "outside"));

  rocksdb::DB& db = *EngineTestPeer::core(*engine_).db;
  const rocksdb::SequenceNumber before = db.GetLatestSequenceNumber();
  ASSERT_EQ(engine_->DeleteRange(Bg(), "k", "l").value(), 2500);

  std::unique_ptr<rocksdb::TransactionLogIterator> log;
  ASSERT_TRUE(db.GetUpdatesSince(before + 1, &log).ok());
  std::vector<uint32_t> commits;
  for (; log->Valid(); log->Next()) {
    rocksdb::BatchResult r = log->GetBatch();
    commits.push_back(r.writeBatchPtr->Count());
  }
  ASSERT_TRUE(log->status().ok()) << log->status().ToString();
  EXPECT_THAT(commits, ElementsAre(1000u, 1000u, 500u));
  EXPECT_EQ(engine_->Get(Bg(), "z").value(), "outside");
}

TEST_F(EngineTest, BoundedWalks) {
  PutAll({"a", "b", "c", "d"});
  struct Case {
    std::string name;
    bool reverse;
    std::string lower, upper;
    std::vector<std::string> want;
  } cases[] = {
      {"forward", false, "a", "c", {"a", "b"}},
      {"reverse", true, "a", "c", {"b", "a"}},
      {"forward open below", false, "", "c", {"a", "b"}},
      {"forward open above", false, "b", "", {"b", "c", "d"}},
      {"reverse open below", true, "", "c", {"b", "a"}},
      {"reverse open above", true, "b", "", {"d", "c", "b"}},
      {"between keys", false, "aa", "cc", {"b", "c"}},
      {"reverse between keys", true, "aa", "cc", {"c", "b"}},
      {"whole store", false, "", "", {"a", "b", "c", "d"}},
      {"inverted window", false, "c", "a", {}},
      {"reverse inverted window", true, "c", "a", {}},
      {"equal bounds", false, "b", "b", {}},
  };
  for (const auto& tc : cases) {
    Pairs got;
    auto st = tc.reverse ? engine_->IterateReverse(Bg(), tc.upper, tc.lower, Collect(got))
                         : engine_->Iterate(Bg(), tc.lower, tc.upper, Collect(got));
    ASSERT_TRUE(st) << tc.name;
    EXPECT_EQ(Keys(got), tc.want) << tc.name;
    for (const auto& [k, v] : got) EXPECT_EQ(v, "v-" + k) << tc.name;

    std::vector<std::string> keys;
    auto collect_keys = [&](std::string_view k) -> base::Result<bool> {
      keys.emplace_back(k);
      return true;
    };
    st = tc.reverse ? engine_->IterateKeys(Bg(), tc.upper, tc.lower, true, collect_keys)
                    : engine_->IterateKeys(Bg(), tc.lower, tc.upper, false, collect_keys);
    ASSERT_TRUE(st) << tc.name;
    EXPECT_EQ(keys, tc.want) << tc.name << " (keys only)";

    // Appended after what the list held.
    std::vector<std::string> appended = {"held"};
    st = tc.reverse ? engine_->AppendKeySuffixes(Bg(), tc.upper, tc.lower, true, 0, 0, appended)
                    : engine_->AppendKeySuffixes(Bg(), tc.lower, tc.upper, false, 0, 0, appended);
    ASSERT_TRUE(st) << tc.name;
    std::vector<std::string> want = {"held"};
    want.insert(want.end(), tc.want.begin(), tc.want.end());
    EXPECT_EQ(appended, want) << tc.name << " (appended)";
  }
}

// The keys' suffixes after a common prefix, up to a limit; a key no longer than the prefix is
// passed over and does not count towards the limit.
TEST_F(EngineTest, KeySuffixesSkipAPrefixAndStopAtTheLimit) {
  PutAll({"p:", "p:a", "p:bb", "p:c", "q:d"});
  struct Case {
    std::string name;
    bool reverse;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"all", false, 0, {"a", "bb", "c"}},
      {"limit", false, 2, {"a", "bb"}},
      {"limit above the count", false, 10, {"a", "bb", "c"}},
      {"reverse", true, 0, {"c", "bb", "a"}},
      {"reverse limit", true, 1, {"c"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    auto st = tc.reverse ? engine_->AppendKeySuffixes(Bg(), "p;", "p:", true, 2, tc.limit, got)
                         : engine_->AppendKeySuffixes(Bg(), "p:", "p;", false, 2, tc.limit, got);
    ASSERT_TRUE(st) << tc.name;
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST_F(EngineTest, WalkCallbackControlsTheWalk) {
  PutAll({"a", "b", "c"});
  int calls = 0;
  ASSERT_TRUE(engine_->Iterate(Bg(), "", "", [&](auto, auto) -> base::Result<bool> {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);

  const base::Error boom("boom");
  auto st = engine_->IterateReverse(Bg(), "", "",
                                    [&](auto, auto) -> base::Result<bool> { return base::Fail(boom); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  EXPECT_TRUE(log_->Has("IterateReverse", "callback"));
}

// A walk's callback may read the engine while an exclusive call waits for the walk to end.
TEST_F(EngineTest, WalkCallbackReadsWhileAnExclusiveCallWaits) {
  PutAll({"a", "b", "c"});
  std::thread exclusive;
  std::atomic<bool> started{false};
  auto st = engine_->Iterate(Bg(), "", "", [&](std::string_view k, auto) -> base::Result<bool> {
    if (k == "a") {
      exclusive = std::thread([&] {
        started = true;
        EXPECT_EQ(engine_->DeleteRange(Bg(), "", "").value(), 3);
      });
      while (!started) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it queue on the lock
    }
    auto v = engine_->Get(Bg(), k);
    if (!v) return base::Fail(v.error());
    return true;
  });
  exclusive.join();
  EXPECT_TRUE(st);
  EXPECT_FALSE(engine_->Exists(Bg(), "b").value());
}

TEST_F(EngineTest, CancelledWalkStopsAtTheNextHundredthKey) {
  auto b = engine_->EngineBatch(0).value();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(b->Put(fmt::format("k{:03}", i), "x"));
  ASSERT_TRUE(b->Commit(Bg()));
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  int calls = 0;
  auto st = engine_->Iterate(ctx, "", "", [&, cancel = cancel](auto, auto) -> base::Result<bool> {
    if (++calls == 50) cancel();
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Canceled));
  EXPECT_EQ(calls, 99);
}

// A walk over a damaged table must report the damage, not end early as if the window were done.
TEST_F(EngineTest, WalksReportStoreFailures) {
  std::mt19937 rng(7);
  std::string value(4000, '\0');
  for (int i = 0; i < 2000; ++i) {
    for (auto& ch : value) ch = static_cast<char>(rng());
    ASSERT_TRUE(engine_->Put(Bg(), fmt::format("k{:05}", i), value));
  }
  ASSERT_TRUE(engine_->Close());
  std::string sst;
  for (const auto& f : std::filesystem::directory_iterator(dir_ / "db")) {
    if (f.path().extension() == ".sst") sst = f.path().string();
  }
  ASSERT_FALSE(sst.empty());
  {
    std::fstream f(sst, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(sst) / 2));
    const std::string junk(64, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Open({[](Options& o) { o.DocumentCacheSize = 0; }});
  int visited = 0;
  auto st = engine_->Iterate(Bg(), "", "", [&](auto, auto) -> base::Result<bool> {
    ++visited;
    return true;
  });
  ASSERT_FALSE(st) << "walk over a damaged table ended without error after " << visited << " keys";
  EXPECT_LT(visited, 2000);
  EXPECT_TRUE(log_->Has("Iterate", "iter.Error"));
  EXPECT_FALSE(engine_->IterateKeys(Bg(), "", "", false, [](auto) -> base::Result<bool> { return true; }));
  std::string out_bytes;
  ostrel::StringWriter out(&out_bytes);
  EXPECT_FALSE(engine_->Backup(Bg(), out));
}

TEST_F(EngineTest, SnapshotIsolation) {
  PutAll({"a", "b", "c"});
  auto snap = engine_->Snapshot().value();
  ASSERT_TRUE(engine_->Put(Bg(), "a", "changed"));
  ASSERT_TRUE(engine_->Delete(Bg(), "b"));
  ASSERT_TRUE(engine_->Put(Bg(), "bb", "new"));

  EXPECT_EQ(snap->Get("a").value(), "v-a");
  EXPECT_EQ(snap->Get("b").value(), "v-b");
  EXPECT_TRUE(snap->Get("bb").error().Is(ErrNotFound));
  auto it = snap->NewIterator("a", "c").value();
  std::vector<std::string> keys;
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.emplace_back(it->key());
  EXPECT_THAT(keys, ElementsAre("a", "b"));
  EXPECT_TRUE(it->status());

  Pairs now;
  ASSERT_TRUE(engine_->Iterate(Bg(), "a", "c", Collect(now)));
  EXPECT_EQ(now, (Pairs{{"a", "changed"}, {"bb", "new"}}));

  snap->Close();
  EXPECT_TRUE(snap->Get("a").error().Is(ErrEngineClosed));
}

TEST_F(EngineTest, RawIteratorPositions) {
  PutAll({"a", "b", "c", "d", "e"});
  auto it = engine_->GetRawIterator("b", "e").value();
  EXPECT_FALSE(it->Valid());
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->key(), "b");
  EXPECT_EQ(it->value().value(), "v-b");
  it->SeekToLast();
  EXPECT_EQ(it->key(), "d");
  it->Seek("bb");
  EXPECT_EQ(it->key(), "c");
  it->SeekBefore("d");
  EXPECT_EQ(it->key(), "c");
  it->SeekBefore("cc");
  EXPECT_EQ(it->key(), "c");
  it->Prev();
  EXPECT_EQ(it->key(), "b");
  it->Prev();
  EXPECT_FALSE(it->Valid());
  it->SeekBefore("b");
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status());

  auto empty = engine_->GetRawIterator("d", "b").value();
  empty->SeekToFirst();
  EXPECT_FALSE(empty->Valid());
}

// Raw iterators are reused after Close: each new one reads its own window and the store as of
// its making, never where an earlier user left it.
TEST_F(EngineTest, ReusedIteratorsReadTheirOwnWindowAndTheLatestStore) {
  PutAll({"a1", "a2", "b1", "b2", "b3", "c1"});
  auto keys = [&](std::string_view lower, std::string_view upper, bool reverse) {
    auto it = engine_->GetRawIterator(lower, upper).value();
    std::vector<std::string> out;
    EXPECT_FALSE(it->Valid());  // not positioned yet, even when reused
    if (reverse) {
      for (it->SeekToLast(); it->Valid(); it->Prev()) out.emplace_back(it->key());
    } else {
      for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->key());
    }
    EXPECT_TRUE(it->status());
    it->Close();
    return out;
  };
  using V = std::vector<std::string>;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(keys("b", "c", false), (V{"b1", "b2", "b3"}));
    EXPECT_EQ(keys("a", "b2", true), (V{"b1", "a2", "a1"}));
    EXPECT_EQ(keys("b2", "", false), (V{"b2", "b3", "c1"}));
    EXPECT_EQ(keys("", "a2", false), (V{"a1"}));
    EXPECT_EQ(keys("", "", true), (V{"c1", "b3", "b2", "b1", "a2", "a1"}));
  }
  // Writes, deletes and a compaction between uses are seen by the next user.
  ASSERT_TRUE(engine_->Put(Bg(), "b25", "x"));
  ASSERT_TRUE(engine_->Delete(Bg(), "b1"));
  EXPECT_EQ(keys("b", "c", false), (V{"b2", "b25", "b3"}));
  ASSERT_TRUE(engine_->Compact());
  ASSERT_TRUE(engine_->Put(Bg(), "b0", "x"));
  EXPECT_EQ(keys("b", "c", true), (V{"b3", "b25", "b2", "b0"}));
  // Two open at once never share one store iterator.
  auto one = engine_->GetRawIterator("a", "b").value();
  auto two = engine_->GetRawIterator("c", "d").value();
  one->SeekToFirst();
  two->SeekToFirst();
  EXPECT_EQ(one->key(), "a1");
  EXPECT_EQ(two->key(), "c1");
  one->Next();
  EXPECT_EQ(one->key(), "a2");
  EXPECT_EQ(two->key(), "c1");
}

// A walk visits keys from where the iterator stands, moves past each key it visits (also the
// one it stops at), and leaves the iterator unmoved when it is not positioned.
TEST_F(EngineTest, WalkStepsPastEachVisitedKey) {
  PutAll({"a1", "a2", "b1", "b2", "b3", "c1"});
  auto it = engine_->GetRawIterator("b", "").value();
  std::vector<std::string> seen;
  auto upTo = [&](std::string_view last) {
    return [&seen, last](std::string_view k) {
      seen.emplace_back(k);
      return k != last;
    };
  };
  auto none = upTo("");
  it->Walk(false, none);  // not positioned: nothing to visit
  EXPECT_TRUE(seen.empty());
  it->SeekToFirst();
  auto toB2 = upTo("b2");
  it->Walk(false, toB2);
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(it->key(), "b3");
  it->Walk(false, none);  // to the end of the window
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "b2", "b3", "c1"}));
  EXPECT_FALSE(it->Valid());
  seen.clear();
  it->SeekToLast();
  auto toB3 = upTo("b3");
  it->Walk(true, toB3);
  EXPECT_EQ(seen, (std::vector<std::string>{"c1", "b3"}));
  EXPECT_EQ(it->key(), "b2");
  it->Close();
}

// Snapshots, iterators and batches handed out stop working when the engine closes instead of
// reaching a closed store.
TEST_F(EngineTest, HandlesDoNotOutliveTheEngine) {
  PutAll({"a", "b"});
  auto snap = engine_->Snapshot().value();
  auto snap_it = snap->NewIterator("", "").value();
  auto it = engine_->GetRawIterator("", "").value();
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  auto batch = engine_->EngineBatch(0).value();
  ASSERT_TRUE(batch->Put("c", "staged"));

  ASSERT_TRUE(engine_->Close());

  EXPECT_TRUE(snap->Get("a").error().Is(ErrEngineClosed));
  EXPECT_TRUE(snap->NewIterator("", "").error().Is(ErrEngineClosed));
  EXPECT_FALSE(it->Valid());
  it->SeekToFirst();
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status().error().Is(ErrEngineClosed));
  snap_it->SeekToFirst();
  EXPECT_FALSE(snap_it->Valid());
  EXPECT_TRUE(batch->Put("d", "x").error().Is(ErrEngineClosed));
  EXPECT_TRUE(batch->Get(Bg(), "c").error().Is(ErrEngineClosed));
  EXPECT_TRUE(batch->Commit(Bg()).error().Is(ErrEngineClosed));
  EXPECT_TRUE(batch->Rollback());

  // Nothing of the batch reached the store.
  Open();
  EXPECT_TRUE(engine_->Get(Bg(), "c").error().Is(ErrNotFound));
}

TEST_F(EngineTest, HandlesMayBeDroppedAfterTheEngine) {
  auto snap = engine_->Snapshot().value();
  auto it = engine_->GetRawIterator("", "").value();
  auto batch = engine_->EngineBatch(5).value();
  engine_.reset();  // closes the store
  EXPECT_TRUE(snap->Get("a").error().Is(ErrEngineClosed));
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(batch->Exists(Bg(), "a").error().Is(ErrEngineClosed));
}

TEST_F(EngineTest, StatsAndCompaction) {
  auto empty = engine_->Stats().value();
  EXPECT_EQ(empty.DocumentCount, 0);
  EXPECT_EQ(empty.CompactionStatus, "idle");
  EXPECT_TRUE(empty.LastCompaction.IsZero());
  PutAll({"a", "b", "c"});
  ASSERT_TRUE(engine_->Compact());
  auto st = engine_->Stats().value();
  EXPECT_EQ(st.DocumentCount, 3);
  EXPECT_GT(st.DiskSize, 0);
}

TEST_F(EngineTest, ReadOnlyEngineReadsAndRefusesWrites) {
  PutAll({"a"});
  ASSERT_TRUE(engine_->Close());
  Open({[](Options& o) { o.ReadOnly = true; }});
  EXPECT_EQ(engine_->Get(Bg(), "a").value(), "v-a");
  EXPECT_FALSE(engine_->Put(Bg(), "b", "x"));
  EXPECT_TRUE(log_->Has("Put", "db.Set"));
  EXPECT_TRUE(engine_->Close());
}

// A store that refuses writes: the single Put and Delete report its error, log it under their
// own tags and leave the cached value alone.
TEST_F(EngineTest, SingleWriteStoreFailuresAreReportedAndKeepTheCache) {
  PutAll({"a"});
  ASSERT_TRUE(engine_->Close());
  Open({[](Options& o) { o.ReadOnly = true; }});
  ASSERT_EQ(engine_->Get(Bg(), "a").value(), "v-a");  // now cached
  ValueCache& cache = *EngineTestPeer::core(*engine_).value_cache;
  ASSERT_EQ(cache.Get("a"), "v-a");

  auto put = engine_->Put(Bg(), "a", "new");
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().message().empty());
  EXPECT_TRUE(log_->Has("Put", "db.Set"));
  auto del = engine_->Delete(Bg(), "a");
  ASSERT_FALSE(del);
  EXPECT_FALSE(del.error().message().empty());
  EXPECT_FALSE(del.error().Is(ErrEngineClosed));
  EXPECT_TRUE(log_->Has("Delete", "db.Delete"));

  EXPECT_EQ(cache.Get("a"), "v-a");
  EXPECT_EQ(engine_->Get(Bg(), "a").value(), "v-a");
  EXPECT_TRUE(engine_->Exists(Bg(), "a").value());
  EXPECT_TRUE(engine_->Close());
}

TEST_F(EngineTest, OpenFailureIsLoggedAndReturned) {
  auto log = std::make_shared<RecordingLog>();
  auto again = CelerantEngine::New(dir_ / "db", {WithLogger(log)});  // the store's lock is held
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("lock"));
  EXPECT_TRUE(log->Has("open", "rocksdb.Open"));
}

TEST_F(EngineTest, DirectoryModes) {
  auto e = CelerantEngine::New(dir_ / "moded/inner", {[](Options& o) {
                                 o.DirMode = 0700;
                                 o.FileMode = 0600;
                               }});
  ASSERT_TRUE(e) << e.error().message();
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir_ / "moded/inner").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "moded/inner/LOCK").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ostrel::engine

namespace ostrel::engine {
namespace {

class LineSink final : public scribbet::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return base::Ok();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(EngineLoggingTest, EntriesReachTheProgramLogger) {
  TempDir dir;
  auto sink = std::make_shared<LineSink>();
  auto logger = scribbet::New(
      "engine-test", {scribbet::OptDestination(scribbet::DstCustomWriterRaw), scribbet::OptIOWriter(sink),
                      scribbet::OptSeverity(scribbet::SeverityTrace)});
  ASSERT_TRUE(logger) << logger.error().message();
  auto engine = CelerantEngine::New(dir / "db", {WithLogger(*logger)}).value();
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(engine->Put(ctx, "k", "v"));
  ASSERT_TRUE(engine->Close());
  (*logger)->Flush();
  const std::string text = sink->text();
  EXPECT_THAT(text, HasSubstr("Storage engine opened at"));
  EXPECT_THAT(text, HasSubstr("\"ostreldb-engine\""));
  EXPECT_THAT(text, HasSubstr("\"ctx.Err\""));
  EXPECT_THAT(text, HasSubstr("context canceled"));
  EXPECT_THAT(text, HasSubstr("Storage engine closed"));
  (*logger)->Close();
}

}  // namespace
}  // namespace ostrel::engine
