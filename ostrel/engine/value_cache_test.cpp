#include "ostrel/engine/value_cache.h"

#include <list>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace ostrel::engine {
namespace {

TEST(ValueCacheTest, EvictsTheLeastRecentlyUsed) {
  ValueCache c(2);
  c.Put("a", "1");
  c.Put("b", "2");
  EXPECT_EQ(c.Get("a").value(), "1");  // a is now the most recent
  c.Put("c", "3");
  EXPECT_FALSE(c.Contains("b"));
  EXPECT_TRUE(c.Contains("a"));
  EXPECT_TRUE(c.Contains("c"));
  EXPECT_EQ(c.size(), 2u);

  ValueCache none(0);
  none.Put("a", "1");
  EXPECT_FALSE(none.Get("a"));
}

// Random operations against a plain model of an LRU map (one shard: the order is exact).
TEST(ValueCacheTest, MatchesAModelUnderRandomOperations) {
  constexpr int kCap = 50;
  ValueCache c(kCap);
  std::list<std::string> order;  // front = most recent
  std::map<std::string, std::string> values;
  auto touch = [&](const std::string& k) {
    order.remove(k);
    order.push_front(k);
  };
  std::mt19937 rng(1);
  for (int step = 0; step < 200000; ++step) {
    const std::string key = "key" + std::to_string(rng() % 150);
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        const std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
        c.Put(key, value);
        values[key] = value;
        touch(key);
        if (order.size() > kCap) {
          values.erase(order.back());
          order.pop_back();
        }
        break;
      }
      case 3:
        c.Invalidate(key);
        values.erase(key);
        order.remove(key);
        break;
      case 4:
        if (rng() % 500 == 0) {
          c.Clear();
          values.clear();
          order.clear();
        }
        break;
      default: {
        auto got = c.Get(key);
        auto want = values.find(key);
        ASSERT_EQ(got.has_value(), want != values.end()) << "step " << step << " key " << key;
        if (got) {
          ASSERT_EQ(*got, want->second) << "step " << step;
          touch(key);
        }
      }
    }
    ASSERT_EQ(c.size(), values.size()) << "step " << step;
  }
}

TEST(ValueCacheTest, ShardedCacheKeepsItsBound) {
  ValueCache c(5000);
  for (int i = 0; i < 50000; ++i) c.Put("k" + std::to_string(i), "v");
  EXPECT_LE(c.size(), 5000u);
  EXPECT_GT(c.size(), 4500u);
  EXPECT_EQ(c.Get("k49999").value(), "v");
}

// The interleavings that used to leave an old value in the cache for good.
TEST(ValueCacheTest, FillsRacingWithWritesAreRefused) {
  ValueCache c(10);
  // A reader read the old value; a write landed and invalidated before the reader's fill.
  auto reader = c.Begin("k");
  c.Invalidate("k");
  c.FillIfUnchanged("k", reader, "old");
  EXPECT_FALSE(c.Contains("k"));

  // Two writers: the one that finishes last must not cache its value over the other's.
  auto w1 = c.Begin("k");
  auto w2 = c.Begin("k");
  const std::string_view v2 = "v2", v1 = "v1";
  c.AfterWrite("k", w2, &v2);
  EXPECT_EQ(c.Get("k").value(), "v2");
  c.AfterWrite("k", w1, &v1);
  EXPECT_FALSE(c.Contains("k"));

  // A batch refill after Retire is refused when another write came in between.
  auto b = c.Begin("k");
  auto post = c.Retire("k", b);
  ASSERT_TRUE(post);
  c.Invalidate("k");
  c.FillIfUnchanged("k", *post, "batch");
  EXPECT_FALSE(c.Contains("k"));

  // Clear refuses fills begun before it.
  auto before = c.Begin("k");
  c.Clear();
  c.FillIfUnchanged("k", before, "old");
  EXPECT_FALSE(c.Contains("k"));
  c.FillIfUnchanged("k", c.Begin("k"), "fresh");
  EXPECT_EQ(c.Get("k").value(), "fresh");
}

// A batch's keys begun and finished together, on a single-shard and a sharded cache, end as
// the same keys begun and finished one by one do: each key with a value is cached with it
// (unless a key of the batch sharing its generation slot came first), a key without one is
// dropped, and a key another writer touched between the two steps is dropped.
TEST(ValueCacheTest, BatchOfKeysRefillsAsSingleWritesDo) {
  for (int capacity : {100, 50000}) {
    SCOPED_TRACE(capacity);
    ValueCache batch(capacity), single(capacity);
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(i));
    std::vector<std::string_view> values(keys.begin(), keys.end());
    const std::string_view raced_value = "mine";
    std::vector<ValueCache::Touch> touches;
    for (size_t i = 0; i < keys.size(); ++i) touches.push_back({keys[i], &values[i]});
    touches.push_back({"dropped"});
    touches.push_back({"raced", &raced_value});
    for (ValueCache* c : {&batch, &single}) {
      c->Put("dropped", "stale");
      c->Put("raced", "stale");
    }
    batch.BeginMany(touches);
    std::vector<ValueCache::Token> tokens;
    for (const auto& t : touches) tokens.push_back(single.Begin(t.key));
    for (ValueCache* c : {&batch, &single}) c->Invalidate("raced");  // another writer's write
    batch.AfterWriteMany(touches);
    for (size_t i = 0; i < touches.size(); ++i) single.AfterWrite(touches[i].key, tokens[i], touches[i].value);

    size_t cached = 0;
    for (const auto& k : keys) {
      EXPECT_EQ(batch.Get(k).value_or("absent"), single.Get(k).value_or("absent")) << k;
      cached += batch.Contains(k) ? 1 : 0;
    }
    EXPECT_GT(cached, 0u);
    EXPECT_FALSE(batch.Contains("dropped"));
    EXPECT_FALSE(batch.Contains("raced"));
    // A fill begun before a batch write of its key is refused after it.
    auto reader = batch.Begin("k7");
    std::vector<ValueCache::Touch> again{{"k7", &raced_value}};
    batch.BeginMany(again);
    batch.AfterWriteMany(again);
    batch.FillIfUnchanged("k7", reader, "old");
    EXPECT_EQ(batch.Get("k7").value_or("absent"), "mine");
  }
}

}  // namespace
}  // namespace ostrel::engine
