#include "ostrel/engine/value_cache.h"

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

}  // namespace
}  // namespace ostrel::engine
