/*
 * Checks the "_id" index against a small store: first the lookups that return lists, the key
 * helpers and the statistics, then the cursors. The expected lists rely on ids sorting as text, so
 * numbers and words share one order.
 */
#include "ostrel/db/index/id_index.h"

#include <gtest/gtest.h>

#include "ostrel/db/index/index_cursor.h"
#include "ostrel/db/index/index_test_util.h"

namespace ostrel::db::index {
namespace {

using testing::IndexStore;

// Each test gets a fresh store with 15 ids in "jobs"; the counts below depend on that number.
class IdIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id :
         {"1", "1.5", "10", "100", "2", "42", "1e+06", "ab", "abc", "abcd", "abz", "ac", "c", "m", "z"}) {
      s.PutDoc("jobs", id, "{}");
    }
    // A document of a second collection, which must not turn up in any scan or count of "jobs".
    s.PutDoc("other", "zz", "{}");
    idx = std::make_shared<virtualIdIndex>("jobs", s.engine());
  }
  IndexStore s;
  std::shared_ptr<virtualIdIndex> idx;
};

TEST_F(IdIndexTest, FindRangesAndText) {
  EXPECT_EQ(*idx->Find(Value(int64_t{42}), 0), (IDList{"42"}));
  EXPECT_EQ(*idx->Find(Value(1000000.0), 0), (IDList{"1e+06"}));
  EXPECT_TRUE(idx->Find(Value("nope"), 0)->empty());
  // In text order "100" and "2" both come after "10", so the range from 1 to 10 holds neither.
  EXPECT_EQ(*idx->FindRange(Value(int64_t{1}), Value(int64_t{10}), 0), (IDList{"1", "1.5", "10"}));
  EXPECT_EQ(*idx->FindRange(Value("ab"), Value("abc"), 0), (IDList{"ab", "abc"}));
  EXPECT_EQ(*idx->FindRange(Value("c"), Value("c"), 0), (IDList{"c"}));
  // Two null bounds count as one equal value, and a null lookup finds nothing.
  EXPECT_TRUE(idx->FindRange(Value(), Value(), 0)->empty());
  EXPECT_EQ(*idx->FindRangeReverse(Value("m"), Value("c"), 0), (IDList{"m", "c"}));
  EXPECT_EQ(*idx->FindRange(Value(int64_t{1}), Value(int64_t{10}), 2), (IDList{"1", "1.5"}));
  EXPECT_EQ(*idx->FindRangeReverse(Value("m"), Value("ab"), 2), (IDList{"m", "c"}));
  EXPECT_EQ(*idx->Exists(2), (IDList{"1", "1.5"}));
  EXPECT_TRUE(idx->NotExists(0)->empty());
  // An upper bound of "ab" plus a 0xff byte makes a prefix scan: "abz" sorts below it, "ac" above.
  auto w = idx->docKeyRange(Value("ab"), true, false, Value(std::string("ab\xff")), true, false);
  std::vector<std::string> in;
  ASSERT_TRUE(
      IterateEngineKeys(*s.engine(), w.lower, w.upper, false, [&](std::string_view k) -> base::Result<bool> {
        in.push_back(virtualIdIndex::extractDocIDFromKey(k));
        return true;
      }));
  EXPECT_EQ(in, (std::vector<std::string>{"ab", "abc", "abcd", "abz"}));
  // An id may contain the separator itself; only the first two separators split the key.
  EXPECT_EQ(virtualIdIndex::extractDocIDFromKey("d\x1F"
                                                "jobs\x1F"
                                                "a\x1F"
                                                "b"),
            "a\x1F"
            "b");
  EXPECT_EQ(virtualIdIndex::extractDocIDFromKey("d\x1F"
                                                "jobs"),
            "");
  auto st = idx->Stats();
  EXPECT_EQ((*st)["entry_count"], Value(int64_t{15}));
  EXPECT_EQ((*st)["virtual"], Value(true));
  EXPECT_EQ((*st)["id"], Value("virtual_id_jobs"));
}

TEST_F(IdIndexTest, Cursors) {
  auto rev = *idx->FindRangeReverseCursor(Value("c"), Value("m"), 0);
  EXPECT_EQ(*CollectIndexCursor(*rev, 0), (IDList{"m", "c"}));
  auto all = *idx->FindRangeCursor(Value(), Value(), 0);
  EXPECT_EQ(CollectIndexCursor(*all, 0)->size(), 15u);
  // The 15 ids come as pages of 6, 6 and 3. The first ends with "1e+06" and "2", so the second
  // opens with "42"; the short third page ends the cursor.
  auto paged = *idx->FindRangeCursor(Value(), Value(), 0);
  EXPECT_EQ(paged->Next(6)->size(), 6u);
  auto second = *paged->Next(6);
  EXPECT_EQ(second.front(), "42");
  EXPECT_EQ(paged->Next(6)->size(), 3u);
  EXPECT_FALSE(paged->HasMore());
  EXPECT_FALSE(paged->Seek("a"));

  // Seek stops at the first id not below "a" without consuming it, so Next still returns "c".
  auto one = *idx->FindCursor(Value("c"), 1);
  auto sk = one->Seek("a");
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->first, "c");
  EXPECT_EQ(*one->Next(10), (IDList{"c"}));
  EXPECT_FALSE(one->HasMore());
  auto none = *idx->FindCursor(Value("missing"), 0);
  EXPECT_FALSE(none->HasMore());
  EXPECT_TRUE(none->Next(5)->empty());
}

}  // namespace
}  // namespace ostrel::db::index
