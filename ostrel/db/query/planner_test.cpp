/*
 * Exercises the query planner purely through its output: indexes and a query go in, and the chosen
 * strategy, index, explanation, flags and warnings are compared with expected values. One helper
 * gathers the indexes, runs a planner over a freshly built query and returns either the plan or
 * the error text. A table covers the ordinary choices, while separate tests cover the fallback
 * plan, refused forced indexes, ranking between two usable indexes and exact warning wording. No
 * scan is run.
 */
#include "ostrel/db/query/planner.h"

#include <gtest/gtest.h>

#include "ostrel/db/index/id_index.h"
#include "ostrel/db/index/index_single.h"
#include "ostrel/db/query/query_builder.h"

namespace ostrel::db::query {

using index::compoundIndex;
using index::ostrelIndex;
using index::virtualIdIndex;
namespace {

using V = queryBuilderEx::Values;

// The index is only planned with and never scanned, which is why null is enough for the first
// argument. Joining the name as a separate string also keeps the \x1f escape intact: written as
// one literal, "c\x1fa" would take the a as another hex digit.
IndexPtr Single(std::string name, std::string field, IndexType t = IndexType::General) {
  return std::make_shared<ostrelIndex>(nullptr, "c\x1f" + name, "c", name, field, t);
}
// Version 3 is the default so that a row gets an index free of the sparse limits; passing 2 yields
// one the planner treats as sparse and uses only when every field has an equality.
IndexPtr Compound(std::string name, std::vector<IndexField> fields, int version = 3) {
  return std::make_shared<compoundIndex>(nullptr, "c", name, std::move(fields), IndexType::General, version);
}
IndexField F(std::string f, SortOrder o = SortOrder::Ascending) {
  return IndexField{std::move(f), o};
}

struct Planned {
  QueryPlanPtr plan;
  int error = 0;
  std::string err;
};

// Takes the index list by value, so adding the "_id" index here leaves the caller's table row
// unchanged. It goes in last, the place plannerIndexes documents for it.
Planned Plan(std::vector<IndexPtr> idx, const std::function<void(queryBuilderEx&)>& build) {
  idx.push_back(std::make_shared<virtualIdIndex>("c", nullptr));
  static std::vector<std::shared_ptr<queryBuilderEx>> keep;  // plans point into their trees
  auto q = std::make_shared<queryBuilderEx>();
  keep.push_back(q);
  build(*q);
  auto ix = std::make_shared<plannerIndexes>(plannerIndexes::Gather(idx));
  static std::vector<std::shared_ptr<plannerIndexes>> keepIx;
  keepIx.push_back(ix);
  queryPlanner p(*ix, q->usingIndex());
  auto r = p.createQueryPlan(q->GetConditionTree().get(), q->sortFields());
  if (!r) return Planned{nullptr, 1, r.error().message()};
  return Planned{*r};
}

TEST(Planner, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<IndexPtr> idx;
    std::function<void(queryBuilderEx&)> build;
    std::string strategy;
    std::string index;
    std::string explanation;  // a prefix of the explanation ("" skips)
    // True when a condition tree must still be checked on the documents the scan yields; false
    // when the scan conditions settle the query, or when there are none.
    bool residual;
    // False where one plan reads several separate parts of the indexes: here the two-value "$in"
    // and the OR union.
    bool resumable;
    bool sorted;
    size_t warnings;
  };
  auto a = Single("ia", "a"), b = Single("ib", "b");
  // The two lists sit on either side of the intersection limit. in33 holds 0 to 32 and in32 drops
  // the last, leaving 0 to 31: with 32 values the buckets of 'b' are intersected and no residual
  // is left, with 33 the condition on 'b' stays in the residual filter.
  std::vector<Value> in33, in32;
  for (int i = 0; i < 33; ++i) in33.emplace_back(i);
  in32.assign(in33.begin(), in33.end() - 1);
  // Some rows are best read in pairs. A compound index matched on its first field alone loses to a
  // single-field index on that field, and without that rival stands in for it with a warning. An
  // OR is served by a union only when each branch has an index: scans of 'ia' and 'ib' would miss
  // a document matching just z = 3, so that row becomes a full scan.
  const Case cases[] = {
      {"nothing", {}, [](auto&) {}, "full_scan", "", "no conditions specified", false, true, false, 0},
      {"_id desc",
       {},
       [](auto& q) { q.SortBy("_id", SortOrder::Descending); },
       "full_scan",
       "",
       "using native document key order for _id sorting",
       false,
       true,
       true,
       0},
      {"_id prefix",
       {},
       [](auto& q) { q.Where("_id", "$starts_with", V{"ab"}); },
       "id_prefix_scan",
       "",
       "using native document key prefix scan for _id startsWith \"ab\"",
       true,
       true,
       false,
       0},
      {"eq",
       {a},
       [](auto& q) { q.Where("a", "$eq", V{1}); },
       "index_scan",
       "ia",
       "using index 'ia' on field 'a' with 1 index conditions",
       false,
       true,
       false,
       0},
      {"eq sorted",
       {a},
       [](auto& q) { q.Where("a", "$eq", V{1}).SortBy("a", SortOrder::Descending); },
       "index_scan_sorted",
       "ia",
       "using index 'ia' on field 'a' with 1 index conditions in sort order",
       false,
       true,
       true,
       0},
      {"in two",
       {a},
       [](auto& q) {
         // Two values mean two separate places in the index, so the plan is not resumable; the
         // next row's single value acts like an equality and is.
         q.Where("a", "$in", V{1, 2});
       },
       "index_scan",
       "ia",
       "",
       false,
       false,
       false,
       0},
      {"in one",
       {a},
       [](auto& q) { q.Where("a", "$in", V{1}); },
       "index_scan",
       "ia",
       "",
       false,
       true,
       false,
       0},
      {"range pair",
       {a},
       [](auto& q) { q.Where("a", "$gte", V{1}).And("a", "$lt", V{9}); },
       "index_scan",
       "ia",
       "using index 'ia' on field 'a' with 2 index conditions",
       false,
       true,
       false,
       0},
      {"eq and contains",
       {a},
       [](auto& q) { q.Where("a", "$eq", V{1}).And("a", "$contains", V{2}); },
       "index_scan",
       "ia",
       "using index 'ia' on field 'a' with 1 index conditions, intersected with the index buckets of 'a'",
       true,
       true,
       false,
       0},
      {"two eq",
       {a, b},
       [](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$eq", V{2}); },
       "index_scan",
       "ia",
       "using index 'ia' on field 'a' with 1 index conditions, intersected with the index buckets of 'b'",
       false,
       true,
       false,
       0},
      {"in33 not intersected",
       {a, b},
       [&](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$in", in33); },
       "index_scan",
       "ia",
       "using index 'ia' on field 'a' with 1 index conditions",
       true,
       true,
       false,
       0},
      {"in32 intersected",
       {a, b},
       [&](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$in", in32); },
       "index_scan",
       "ia",
       "using index 'ia' on field 'a' with 1 index conditions, intersected",
       false,
       true,
       false,
       0},
      {"compound bounded",
       {Compound("cab", {F("a"), F("b")})},
       [](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$gt", V{2}); },
       "compound_index_scan",
       "cab",
       "using compound index 'cab' with 1 equality prefix fields and a bounded suffix",
       false,
       true,
       false,
       0},
      {"compound weak vs single",
       {Compound("cab", {F("a"), F("b")}), a},
       [](auto& q) { q.Where("a", "$eq", V{1}); },
       "index_scan",
       "ia",
       "",
       false,
       true,
       false,
       0},
      {"compound standing in",
       {Compound("cab", {F("a"), F("b")})},
       [](auto& q) { q.Where("a", "$eq", V{1}); },
       "index_scan",
       "cab",
       "using index 'cab' on field 'a'",
       false,
       true,
       false,
       1},
      {"compound k2",
       {Compound("cabc", {F("a"), F("b"), F("c")})},
       [](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$eq", V{2}); },
       "compound_index_scan",
       "cabc",
       "using compound index 'cabc' with 2 equality prefix fields",
       false,
       true,
       false,
       0},
      {"sorted single beats compound",
       {Compound("cabc", {F("a"), F("b"), F("c")}), b},
       [](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$eq", V{2}).SortBy("b", SortOrder::Ascending); },
       "index_scan_sorted",
       "ib",
       "",
       false,
       true,
       true,
       0},
      // A descending component does not hold value order (40 sorts before 49 after complementing
      // too), so the sort is done in memory and the compound index only stands in for 'a'.
      {"compound descending sort sorts in memory",
       {Compound("cab", {F("a"), F("b", SortOrder::Descending)})},
       [](auto& q) { q.Where("a", "$eq", V{1}).SortBy("b", SortOrder::Ascending); },
       "index_scan",
       "cab",
       "using index 'cab' on field 'a' with 1 index conditions",
       false,
       true,
       false,
       1},
      {"sparse compound skipped",
       {Compound("cab", {F("a"), F("b")}, 2)},
       [](auto& q) { q.Where("a", "$eq", V{1}); },
       "full_scan",
       "",
       "no suitable index found",
       true,
       true,
       false,
       2},
      {"sparse compound full prefix",
       {Compound("cab", {F("a"), F("b")}, 2)},
       [](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$eq", V{2}); },
       "compound_index_scan",
       "cab",
       "",
       false,
       true,
       false,
       0},
      {"sort stream",
       {a},
       [](auto& q) { q.Where("z", "$eq", V{1}).SortBy("a", SortOrder::Ascending); },
       "sort_index_scan",
       "ia",
       "streaming sort index 'ia' on field 'a' with the residual filter",
       true,
       true,
       true,
       0},
      {"flat or",
       {a, b},
       [](auto& q) { q.Where("a", "$eq", V{1}).Or("b", "$eq", V{2}); },
       "or_multi_scan",
       "ia",
       "using OR multi-scan over 2 indexed terms, starting with index 'ia'",
       false,
       false,
       false,
       0},
      {"or with unindexed",
       {a, b},
       [](auto& q) { q.Where("a", "$eq", V{1}).Or("b", "$eq", V{2}).Or("z", "$eq", V{3}); },
       "full_scan",
       "",
       "no required indexable condition (every condition is negated or under an OR), using a full scan with "
       "the "
       "residual filter",
       true,
       true,
       false,
       0},
      {"forced _id",
       {},
       [](auto& q) { q.Where("_id", "$eq", V{"x"}).UsingIndex("_id"); },
       "index_scan",
       "_id",
       "forced index '_id' on field '_id'",
       false,
       true,
       false,
       0},
      {"non leading compound",
       {Compound("cab", {F("a"), F("b")})},
       [](auto& q) { q.Where("b", "$eq", V{1}); },
       "full_scan",
       "",
       "no suitable index found",
       true,
       true,
       false,
       1},
      {"text clash leaves the general index out",
       {Single("ta", "a", IndexType::Text), Single("ga", "a")},
       [](auto& q) { q.Where("a", "$eq", V{"X"}); },
       "index_scan",
       "ta",
       "",
       false,
       true,
       false,
       0},
  };
  for (const auto& c : cases) {
    auto p = Plan(c.idx, c.build);
    ASSERT_TRUE(p.plan) << c.name << ": " << p.err;
    EXPECT_EQ(p.plan->strategy, c.strategy) << c.name;
    EXPECT_EQ(p.plan->primaryIndex ? p.plan->primaryIndex->Name() : "", c.index) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test, and "" passes
    // for any text. The 33-value row's text is also a prefix of an intersected plan's, so its
    // residual flag is what tells them apart.
    EXPECT_EQ(p.plan->explanation.rfind(c.explanation, 0), 0u) << c.name << ": " << p.plan->explanation;
    EXPECT_EQ(p.plan->postScanConditionTree != nullptr, c.residual) << c.name;
    EXPECT_EQ(p.plan->resumable, c.resumable) << c.name;
    EXPECT_EQ(p.plan->indexSorted, c.sorted) << c.name;
    EXPECT_EQ(p.plan->warnings.size(), c.warnings) << c.name;
  }
}

TEST(Planner, SortStreamFallbackAndErrors) {
  auto p =
      Plan({Single("ia", "a")}, [](auto& q) { q.Where("z", "$eq", V{1}).SortBy("a", SortOrder::Ascending); });
  // A sort-stream plan carries a second plan to fall back on, here a full scan. That one neither
  // follows the sort index nor can be resumed, so both flags are false although the main plan has
  // them true.
  ASSERT_TRUE(p.plan && p.plan->fallback);
  EXPECT_EQ(p.plan->fallback->explanation, "full scan with the residual filter");
  EXPECT_FALSE(p.plan->fallback->resumable);
  EXPECT_FALSE(p.plan->fallback->indexSorted);
  EXPECT_EQ(describePlan(p.plan.get()), "sort_index_scan on index 'ia'");
  EXPECT_EQ(describePlan(p.plan->fallback.get()), "full_scan");
  EXPECT_EQ(describePlan(nullptr), "");

  auto missing = Plan({}, [](auto& q) { q.Where("a", "$eq", V{1}).UsingIndex("nope"); });
  EXPECT_EQ(missing.err, "index nope not found");
  // The index exists but the query has no condition on its field 'a', so the forced plan is
  // refused.
  auto unsafe = Plan({Single("ia", "a")}, [](auto& q) { q.Where("b", "$eq", V{1}).UsingIndex("ia"); });
  EXPECT_EQ(unsafe.err, "index ia cannot safely satisfy this query");
  // Without forcing, this pair of indexes plans on 'ta'. Forcing 'ga' is refused because its
  // case-sensitive keys could miss matches on a field the text index makes case-insensitive.
  auto clash = Plan({Single("ta", "a", IndexType::Text), Single("ga", "a")},
                    [](auto& q) { q.Where("a", "$eq", V{"X"}).UsingIndex("ga"); });
  EXPECT_EQ(clash.err, "index ga cannot safely satisfy this query");
}

// Scores are not part of the plan, so each query gives both indexes something to serve and the
// winner's name shows which ranked higher.
TEST(Planner, Scores) {
  // "$in" with 2 values ranks 38 and with 12 values 31; a bounded range ranks 25, "$starts_with" 30.
  auto twoFields = Plan({Single("ia", "a"), Single("ib", "b")}, [](auto& q) {
    q.Where("a", "$gte", V{1}).And("a", "$lt", V{3}).And("b", "$in", V{1, 2});
  });
  EXPECT_EQ(twoFields.plan->primaryIndex->Name(), "ib");  // 38 beats 25
  auto starts = Plan({Single("ia", "a"), Single("ib", "b")}, [](auto& q) {
    // Twelve values bring the "$in" down from 38 to 31, one point above the prefix condition, so
    // this query is sensitive to a small shift in either score.
    q.Where("a", "$starts_with", V{"x"}).And("b", "$in", V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  });
  EXPECT_EQ(starts.plan->primaryIndex->Name(), "ib");  // 31 beats 30
  auto eq = Plan({Single("ia", "a"), Single("ib", "b")}, [](auto& q) {
    // The same two conditions as before plus an equality on 'a', which is enough to turn the
    // choice from 'ib' to 'ia'.
    q.Where("a", "$starts_with", V{"x"})
        .And("b", "$in", V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        .And("a", "$eq", V{1});
  });
  EXPECT_EQ(eq.plan->primaryIndex->Name(), "ia");
}

}  // namespace
}  // namespace ostrel::db::query

namespace ostrel::db::query {
namespace {

// The table above only counts warnings; here the text is compared in full, so rewording one in the
// planner means changing it here too.
TEST(Planner, WarningTexts) {
  auto standing = Plan({Compound("cab", {F("a"), F("b")})}, [](auto& q) { q.Where("a", "$eq", V{1}); });
  ASSERT_EQ(standing.plan->warnings.size(), 1u);
  EXPECT_EQ(
      standing.plan->warnings[0],
      "compound index 'cab' is standing in as a single field index on its leading field 'a'; a single field "
      "index on 'a' would serve this query directly");
  auto sparse = Plan({Compound("cab", {F("a"), F("b")}, 2)}, [](auto& q) { q.Where("a", "$eq", V{1}); });
  // The same query in the table yields two warnings, so this asks only for a non-empty list and
  // checks the first, which also fixes its place in the order.
  ASSERT_FALSE(sparse.plan->warnings.empty());
  EXPECT_EQ(
      sparse.plan->warnings[0],
      "compound index 'cab' has sparse entries (metadata version 2) and is limited to full prefix equality "
      "plans "
      "until it is rebuilt (the database rebuilds it on its next writable open, or call RebuildIndices)");
  // 'b' is the second field, so entries with equal 'b' are spread over the values of 'a' and no
  // single key range holds them.
  auto field = Plan({Compound("cab", {F("a"), F("b")})}, [](auto& q) { q.Where("b", "$eq", V{1}); });
  ASSERT_EQ(field.plan->warnings.size(), 1u);
  EXPECT_EQ(field.plan->warnings[0],
            "field 'b' is covered only by compound index 'cab' as a non leading field, which the planner "
            "cannot use "
            "for this query; declare a single field index on 'b' or put it first in the compound index");
  auto sort = Plan({Compound("cab", {F("a"), F("b")})}, [](auto& q) { q.SortBy("b", SortOrder::Ascending); });
  ASSERT_EQ(sort.plan->warnings.size(), 1u);
  EXPECT_EQ(
      sort.plan->warnings[0],
      "sort field 'b' is covered only by compound index 'cab' as a non leading field, which cannot serve the "
      "sort; the results are sorted in memory after a full scan");
  EXPECT_EQ(sort.plan->explanation, "using full scan with sorting on field 'b'");
}

}  // namespace
}  // namespace ostrel::db::query
