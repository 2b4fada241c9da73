/*
 * Pins the key layout and the query results of the single-field index by running it over a store
 * in a temporary folder. Tests build an index with Make and check the ids that come back, the raw
 * keys under P or the computed key windows, so a change of encoding shows up as well as a change
 * of results. The merge test needs no store and feeds its conditions straight to mergeRangeBounds.
 */
#include "ostrel/db/index/index_single.h"

#include <gtest/gtest.h>

#include "ostrel/db/index/index_cursor.h"
#include "ostrel/db/index/index_ranges.h"
#include "ostrel/db/index/index_test_util.h"

namespace ostrel::db::index {
namespace {

using testing::Doc;
using testing::IndexStore;
using testing::Show;

// Prefix of the entries for field n of jobs; no index name is part of it. The literals are split
// after \x1F because a hex escape swallows each hex digit that follows: "\x1Fd" would be one
// escape, not a separator and a d.
const std::string P = std::string(
    "ix\x1F"
    "jobs\x1F"
    "n\x1F");

// Creating the index already stores its metadata record, which the golden test reads right after
// this call. With another field the entries would not lie under P.
std::shared_ptr<ostrelIndex> Make(const EnginePtr& e, IndexType type = IndexType::General,
                                  std::string field = "n") {
  auto idx = newIndex(e, "jobs", "byN", field, type);
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().message());
  return std::dynamic_pointer_cast<ostrelIndex>(*idx);
}

TEST(SingleIndexTest, GoldenEntryKeysAndMetadata) {
  IndexStore s;
  auto idx = Make(s.engine(), IndexType::Text);
  EXPECT_EQ(s.Get("im\x1F"
                  "jobs\x1F"
                  "byN\x1F"
                  "n"),
            R"({"name":"byN","collection":"jobs","field":"n","index_type":2,"version":2})");
  ASSERT_TRUE(idx->Add("d1", Value("Bob")));
  // A list gives one entry per element, so d2 ends up under 3, true and null; the empty list of d3
  // gets a marker entry of its own.
  ASSERT_TRUE(idx->Add("d2", Value(List{Value(int64_t{3}), Value(true), Value()})));
  ASSERT_TRUE(idx->Add("d3", Value(List{})));
  ASSERT_TRUE(
      idx->Add("d\x1F"
               "4",
               Value(-1.5)));
  // Listed in byte order, the order a scan returns: null, empty list, -1.5, 3, bob, true. The
  // lengths 5 and 3 are needed because a plain literal would end at its leading zero byte.
  std::vector<std::string> want = {
      P + std::string("\0NULL", 5) +
          "\x1F"
          "d2",
      P + std::string("\0[]", 3) +
          "\x1F"
          "d3",
      P + "3yyu~\x1F"
          "d\x1F"
          "4",
      P + "713\x1F"
          "d2",
      P + "bob\x1F"
          "d1",
      P + "t\x1F"
          "d2",
  };
  auto got = s.Keys(P);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Show(got[i]), Show(want[i])) << i;
  for (const auto& k : got) EXPECT_EQ(s.Get(k), "");
  // An id holding the separator comes back whole.
  EXPECT_EQ(idx->getDocIDFromKey(P + "3yyu~\x1F"
                                     "d\x1F"
                                     "4"),
            "d\x1F"
            "4");
  EXPECT_EQ(idx->getDocIDFromKey("other\x1Fkey\x1Fid9"), "id9");
}

TEST(SingleIndexTest, LookupsNullsExistsAndRanges) {
  IndexStore s;
  auto idx = Make(s.engine());
  struct {
    const char* id;
    Value v;
  } docs[] = {{"a", Value(int64_t{1})},
              {"b", Value(int64_t{3})},
              {"c", Value(int64_t{5})},
              {"d", Value(int64_t{6})},
              {"e", Value()},
              {"f", Value(List{})},
              {"g", Value(List{Value(int64_t{2}), Value(int64_t{4})})}};
  for (auto& d : docs) ASSERT_TRUE(idx->Add(d.id, d.v));
  EXPECT_EQ(*idx->Find(Value(), 0), (IDList{"e"}));
  EXPECT_EQ(*idx->NotExists(0), (IDList{"e"}));
  // Null does not count as existing, but an empty list does; f comes first because its key starts
  // with a zero byte. g appears once, at its lowest value 2.
  EXPECT_EQ(*idx->Exists(0), (IDList{"f", "a", "g", "b", "c", "d"}));
  EXPECT_EQ(*idx->FindRange(Value(int64_t{1}), Value(int64_t{5}), 0), (IDList{"a", "g", "b", "c"}));
  // g holds two values in range: listed once, counted twice against the limit.
  EXPECT_EQ(*idx->FindRange(Value(int64_t{1}), Value(int64_t{5}), 4), (IDList{"a", "g", "b"}));
  EXPECT_EQ(*idx->FindRange(Value(int64_t{3}), Value(int64_t{3}), 0), (IDList{"b"}));
  EXPECT_EQ(*idx->FindRange(Value(), Value(), 0), (IDList{"e"}));
  EXPECT_EQ(*idx->FindRangeReverse(Value(int64_t{5}), Value(int64_t{1}), 0), (IDList{"c", "g", "b", "a"}));
  EXPECT_TRUE(idx->FindRange(Value(int64_t{9}), Value(int64_t{1}), 0)->empty());  // crossed bounds
  auto st = idx->Stats();
  ASSERT_TRUE(st);
  // Six documents with one entry each plus two for g make 8; null and the empty list count as
  // values.
  EXPECT_EQ((*st)["entry_count"], Value(int64_t{8}));
  EXPECT_EQ((*st)["unique_values"], Value(int64_t{8}));
  ASSERT_TRUE(idx->Clear());
  EXPECT_TRUE(s.Keys(P).empty());
  EXPECT_NE(s.Get("im\x1F"
                  "jobs\x1F"
                  "byN\x1F"
                  "n"),
            "<missing>");
}

TEST(SingleIndexTest, UniqueAddAndUpdate) {
  IndexStore s;
  auto idx = Make(s.engine(), IndexType::Unique);
  ASSERT_TRUE(idx->Add("d1", Value(int64_t{1})));
  auto dup = idx->Add("d2", Value(int64_t{1}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "unique constraint violation: value already exists");
  EXPECT_TRUE(idx->Update("d1", Value(int64_t{1}), Value(int64_t{1})));
  EXPECT_FALSE(idx->Add("d3", Value(List{Value(int64_t{5}), Value(int64_t{1})})));  // element by element
  ASSERT_TRUE(idx->Add("d2", Value(int64_t{2})));
  auto clash = idx->Update("d2", Value(int64_t{2}), Value(int64_t{1}));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "unique constraint violation: value 1 already exists");
  // Only d1 under 1 and d2 under 2: the rejected list left no entry for its free element 5, and
  // the failed update kept the old entry of d2.
  EXPECT_EQ(s.Keys(P).size(), 2u);
  ASSERT_TRUE(idx->Update("d2", Value(int64_t{2}), Value(int64_t{7})));
  EXPECT_EQ(*idx->Find(Value(int64_t{7}), 0), (IDList{"d2"}));
  EXPECT_TRUE(idx->Find(Value(int64_t{2}), 0)->empty());
}

TEST(SingleIndexTest, KeyWindows) {
  IndexStore s;
  auto idx = Make(s.engine());
  // The separator closes the value, so 3 does not match longer encodings that begin with 713.
  auto eq = idx->equalityRange(Value(int64_t{3}));
  EXPECT_EQ(Show(eq->lower), Show(P + "713\x1F"));
  EXPECT_EQ(Show(eq->upper), Show(P + "713\x1F\xFF"));
  // From 3 inclusive to 7 exclusive: the upper end stops just before the first id stored under 7.
  auto r = idx->keyRangeFor(Value(int64_t{3}), true, false, Value(int64_t{7}), false, false, true);
  EXPECT_EQ(Show(r->lower), Show(P + "713"));
  EXPECT_EQ(Show(r->upper), Show(P + "717\x1F"));
  // A side without a bound still stays within the numbers: "2" below and, in the later case, "8"
  // above, with encodings such as 713 between them.
  r = idx->keyRangeFor(Value(), false, true, Value(int64_t{10}), true, false, true);
  EXPECT_EQ(Show(r->lower), Show(P + "2"));
  // Starting at 0x01 leaves out null and the empty list, whose keys begin with a zero byte.
  r = idx->keyRangeFor(Value(), false, true, Value("m"), true, false, false);
  EXPECT_EQ(Show(r->lower), Show(P + "\x01"));
  EXPECT_EQ(Show(r->upper), Show(P + "m\x1F\xFF"));
  r = idx->keyRangeFor(Value(int64_t{5}), false, false, Value(), false, true, true);
  EXPECT_EQ(Show(r->lower), Show(P + "715\x1F\xFF"));
  EXPECT_EQ(Show(r->upper), Show(P + "8"));
  auto pr = idx->prefixRange("7");
  EXPECT_EQ(Show(pr->lower), Show(P + "7"));
  EXPECT_EQ(Show(pr->upper), Show(P + "7\xFF"));
  // Starts after the null entries yet before the empty-list marker, since N sorts before [.
  auto full = idx->fullRange(false);
  EXPECT_EQ(Show(full.lower), Show(P + std::string("\0NULL", 5) + "\x1F\xFF"));
}

TEST(SingleIndexTest, MergeRangeBounds) {
  auto v = [](int64_t n) { return Value(n); };
  // An open flag means that side has no bound. At equal values the exclusive condition wins in
  // either order; otherwise the tighter value wins, so $gt 3 with $gte 5 gives 5 inclusive. A
  // $between with one element is ignored, and $eq sets no bound here.
  struct Case {
    std::vector<RangeCondition> conds;
    bool low_open;
    Value low;
    bool low_incl;
    bool high_open;
    Value high;
    bool high_incl;
  } cases[] = {
      {{{"$gte", v(5)}, {"$gt", v(5)}}, false, v(5), false, true, Value(), false},
      {{{"$gt", v(5)}, {"$gte", v(5)}}, false, v(5), false, true, Value(), false},
      {{{"$gt", v(3)}, {"$gte", v(5)}}, false, v(5), true, true, Value(), false},
      {{{"$lt", v(9)}, {"$lte", v(7)}}, true, Value(), false, false, v(7), true},
      {{{"$between", Value(List{v(1)})}}, true, Value(), false, true, Value(), false},
      {{{"$eq", v(4)}}, true, Value(), false, true, Value(), false},
      {{{"$between", Value(List{v(1), v(4)})}}, false, v(1), true, false, v(4), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto m = mergeRangeBounds(cases[i].conds);
    EXPECT_EQ(m.low_open, cases[i].low_open) << i;
    EXPECT_EQ(m.high_open, cases[i].high_open) << i;
    if (!m.low_open) {
      EXPECT_EQ(m.low, cases[i].low) << i;
      EXPECT_EQ(m.low_inclusive, cases[i].low_incl) << i;
    }
    if (!m.high_open) {
      EXPECT_EQ(m.high, cases[i].high) << i;
      EXPECT_EQ(m.high_inclusive, cases[i].high_incl) << i;
    }
  }
}

TEST(IndexCursorTest, BatchesLimitsReverseAndSeek) {
  IndexStore s;
  auto idx = Make(s.engine());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(idx->Add(fmt::format("id{:02}", i), Value(int64_t{1})));
  auto c = *idx->FindCursor(Value(int64_t{1}), 0);
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(c->Next(10)->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5, 0}));
  EXPECT_FALSE(c->HasMore());

  c = *idx->FindCursor(Value(int64_t{1}), 12);
  EXPECT_EQ(c->Next(10)->size(), 10u);
  EXPECT_EQ(c->Next(10)->size(), 2u);
  EXPECT_FALSE(c->HasMore());

  c = *idx->FindCursor(Value(int64_t{1}), 10);
  EXPECT_EQ(c->Next(10)->size(), 10u);
  EXPECT_FALSE(c->HasMore());

  c = *idx->FindCursor(Value(int64_t{1}), 0);
  // id07x sorts between id07 and id08, so Seek lands on the next stored id, and the Next after it
  // still returns that id.
  auto sk = c->Seek("id07x");
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->first, "id08");
  EXPECT_EQ(c->Next(1)->at(0), "id08");
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->HasMore());

  IndexStore s2;
  auto r = Make(s2.engine());
  for (int v = 1; v <= 6; ++v) {
    ASSERT_TRUE(r->Add(fmt::format("a{}", v), Value(int64_t{v})));
    ASSERT_TRUE(r->Add(fmt::format("b{}", v), Value(int64_t{v})));
  }
  // The low bound goes first here, unlike in FindRangeReverse above. Ids under one value are
  // reversed too, b5 before a5.
  auto rc = *r->FindRangeReverseCursor(Value(int64_t{1}), Value(int64_t{5}), 0);
  EXPECT_EQ(*CollectIndexCursor(*rc, 0),
            (IDList{"b5", "a5", "b4", "a4", "b3", "a3", "b2", "a2", "b1", "a1"}));
  // Equal bounds give the ids in ascending order, even from the reverse cursor.
  auto same = *r->FindRangeReverseCursor(Value(int64_t{3}), Value(int64_t{3}), 0);
  EXPECT_EQ(*CollectIndexCursor(*same, 0), (IDList{"a3", "b3"}));
  // With a limit of -1 HasMore is false before the first Next, although Next still returns both
  // ids.
  auto neg = *r->FindCursor(Value(int64_t{3}), -1);
  EXPECT_FALSE(neg->HasMore());
  EXPECT_EQ(neg->Next(10)->size(), 2u);
}

}  // namespace
}  // namespace ostrel::db::index
