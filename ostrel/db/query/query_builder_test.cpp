/*
 * Checks the builder by comparing the JSON text of its tree after chains of calls, then the value
 * counts, the sticky error and the export and import of whole queries. The last test builds trees
 * by hand from the same group and leaf classes and checks what normalizeQuery and residualTree
 * make of them. The builder cases compare exact text, so key order and member order count as well
 * as structure.
 */
#include "ostrel/db/query/query_builder.h"

#include <gtest/gtest.h>

#include "ostrel/db/query/query_normalize.h"
#include "ostrel/db/query/query_test_util.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {
namespace {

using V = queryBuilderEx::Values;

using testing::GroupJSON;

// Leaf texts as AppendLeafJSON writes them, from which the expected trees are put together.
const char* kA = R"({"field":"a","operator":"$eq","value":1})";
const char* kB = R"({"field":"b","operator":"$eq","value":2})";
const char* kC = R"({"field":"c","operator":"$eq","value":3})";
const char* kD = R"({"field":"d","operator":"$eq","value":4})";

// Each case runs a chain of calls on a new builder; the expected text shows where the conditions
// end up, which depends on the group that was active at each call.
TEST(QueryBuilder, Regrouping) {
  struct Case {
    const char* name;
    std::function<void(queryBuilderEx&)> build;
    std::string want;
  };
  // Copied into strings because the expected texts are joined with +, which two plain character
  // pointers do not support.
  std::string a = kA, b = kB, c = kC, d = kD;
  const Case cases[] = {
      {"and then or", [](auto& q) { q.Where("a", "$eq", V{1}).And("b", "$eq", V{2}).Or("c", "$eq", V{3}); },
       R"({"operator":"$or","conditions":[{"operator":"$and","conditions":[)" + a + "," + b + "]}," + c +
           "]}"},
      {"or then and", [](auto& q) { q.Where("a", "$eq", V{1}).Or("b", "$eq", V{2}).And("c", "$eq", V{3}); },
       R"({"operator":"$or","conditions":[)" + a + "," + b + R"(,{"operator":"$and","conditions":[)" + c +
           "]}]}"},
      {"or and and or",
       [](auto& q) {
         // Passes through the wrapping branch of Or: the root is $or[a, b], And(c) opens an $and
         // that d joins, and the last Or puts a new $or in the place of that $and, holding $and[c,
         // d] and the leaf.
         q.Where("a", "$eq", V{1})
             .Or("b", "$eq", V{2})
             .And("c", "$eq", V{3})
             .And("d", "$eq", V{4})
             .Or("a", "$eq", V{1});
       },
       R"({"operator":"$or","conditions":[)" + a + "," + b +
           R"(,{"operator":"$or","conditions":[{"operator":"$and","conditions":[)" + c + "," + d + "]}," + a +
           "]}]}"},
      {"where replaces", [](auto& q) { q.Where("a", "$eq", V{1}).Where("b", "$eq", V{2}); },
       R"({"operator":"$and","conditions":[)" + b + "]}"},
      {"or first", [](auto& q) { q.Or("a", "$eq", V{1}); },
       R"({"operator":"$or","conditions":[{"operator":"$and","conditions":[]},)" + a + "]}"},
      {"and first", [](auto& q) { q.And("a", "$eq", V{1}); },
       R"({"operator":"$and","conditions":[)" + a + "]}"},
      {"not group then or", [](auto& q) { q.NotGroup().Where("a", "$eq", V{1}).Or("b", "$eq", V{2}); },
       R"({"operator":"$and","conditions":[{"operator":"$or","conditions":[)" + a + "," + b + "]}]}"},
      {"or not", [](auto& q) { q.Where("a", "$eq", V{1}).OrNot("b", "$eq", V{2}); },
       R"({"operator":"$and","conditions":[)" + a +
           R"(,{"operator":"$or","conditions":[{"field":"b","operator":"$eq","value":2,"negated":true}]}]})"},
      {"where in nested group",
       [](auto& q) {
         // The second Where empties only the open $or group, so b disappears while a in the root
         // stays.
         q.Where("a", "$eq", V{1}).OrGroup().Where("b", "$eq", V{2}).Where("c", "$eq", V{3}).EndGroup();
       },
       R"({"operator":"$and","conditions":[)" + a + R"(,{"operator":"$or","conditions":[)" + c + "]}]}"},
      {"and not group",
       [](auto& q) {
         // The root already joins with $and, so the $not group goes straight into it and a single
         // EndGroup is enough for c to land beside it.
         q.Where("a", "$eq", V{1}).AndNotGroup().Where("b", "$eq", V{2}).EndGroup().And("c", "$eq", V{3});
       },
       R"({"operator":"$and","conditions":[)" + a + R"(,{"operator":"$not","conditions":[)" + b + "]}," + c +
           "]}"},
  };
  for (const auto& tc : cases) {
    queryBuilderEx q;
    tc.build(q);
    EXPECT_EQ(GroupJSON(q), tc.want) << tc.name;
  }
}

TEST(QueryBuilder, ValueCountsAndStickyError) {
  queryBuilderEx q;
  q.Where("a", "$between", V{1});
  // Asserted, not just expected, because the next line reads through the optional.
  ASSERT_TRUE(q.err());
  EXPECT_EQ(q.err()->message(), "invalid number of values for operator $between");
  // After the error a correct call adds nothing either, so the tree stays empty.
  q.And("b", "$eq", V{1});
  EXPECT_EQ(GroupJSON(q), R"({"operator":"$and","conditions":[]})");
  auto j = q.ExportJSON();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "invalid number of values for operator $between");
  // The empty index name takes the place of the $between error.
  q.UsingIndex("");
  EXPECT_EQ(q.err()->message(), "index name cannot be empty");

  queryBuilderEx e;
  // One builder serves the following checks, since every Where replaces the condition before it.
  e.Where("a", "$exists", V{});
  EXPECT_EQ(GroupJSON(e),
            R"({"operator":"$and","conditions":[{"field":"a","operator":"$exists","value":true}]})");
  // A list passed as one value and the same numbers passed separately must give the same leaf.
  e.Where("a", "$in", V{Value(List{Value(1), Value(2)})});
  EXPECT_EQ(GroupJSON(e), R"({"operator":"$and","conditions":[{"field":"a","operator":"$in","value":[1,2]}]})");
  e.Where("a", "$in", V{1, 2});
  EXPECT_EQ(GroupJSON(e), R"({"operator":"$and","conditions":[{"field":"a","operator":"$in","value":[1,2]}]})");
  // false is a value of its own and must be written; only null is left out of the text.
  e.Where("a", "$eq", V{false});
  EXPECT_EQ(GroupJSON(e), R"({"operator":"$and","conditions":[{"field":"a","operator":"$eq","value":false}]})");
  // V(n, value) with parentheses makes n equal values, so each operator gets a count it does not
  // accept: none for $in, two for $exists and $eq, three for $between.
  for (auto bad : {std::pair<std::string, size_t>{"$in", 0}, {"$exists", 2}, {"$eq", 2}, {"$between", 3}}) {
    queryBuilderEx b;
    b.Where("a", bad.first, V(bad.second, Value(1)));
    EXPECT_TRUE(b.err()) << bad.first;
  }
  queryBuilderEx r;
  r.EndGroup();
  EXPECT_EQ(r.err()->message(), "already at root level, cannot end group");
  queryBuilderEx r2;
  // Fetching the tree closes the open $and group, so the EndGroup that follows is already at the
  // root.
  r2.AndGroup().GetConditionTree();
  r2.EndGroup();
  EXPECT_TRUE(r2.err());
}

TEST(QueryBuilder, JSONForm) {
  queryBuilderEx q;
  // The options object is there even when nothing is set.
  EXPECT_EQ(*q.ExportJSON(), R"({"group":{"operator":"$and","conditions":[]},"options":{}})");
  q.Limit(10).SortBy("x", SortOrder::Descending);
  EXPECT_EQ(
      *q.ExportJSON(),
      R"({"group":{"operator":"$and","conditions":[]},"options":{"limit":10,"sortFields":[{"Field":"x","Order":1}]}})");
  // Covers the parts easily lost on the way: a null value, which has no key in the text, a negated
  // leaf in a nested $or, and the index, flag and token.
  q.Where("a", "$eq", V{Value()})
      .OrNot("b", "$gt", V{2.5})
      .UsingIndex("ix")
      .Skip(3)
      .FailOnTruncation(true)
      .ResumeAfter("tok");
  auto text = q.ExportJSON();
  ASSERT_TRUE(text);
  queryBuilderEx back;
  ASSERT_TRUE(back.ImportJSON(*text));
  // Comparing the second export with the first checks all exported parts at once.
  EXPECT_EQ(*back.ExportJSON(), *text);

  // Without options the earlier skip, limit and sort stay; index, token and flag are cleared.
  ASSERT_TRUE(back.ImportJSON(
      R"({"group":{"operator":"$or","conditions":[{"field":"a","operator":"$eq","value":1}]}})"));
  EXPECT_EQ(back.skip(), 3);
  EXPECT_EQ(back.limit(), 10);
  EXPECT_EQ(back.sortFields().size(), 1u);
  EXPECT_EQ(back.usingIndex(), "");
  EXPECT_EQ(back.resumeAfter(), "");
  EXPECT_FALSE(back.failOnTruncation());

  queryBuilderEx m;
  // The first condition is sound and the second has no operator, so the import fails midway and
  // the tree keeps a, as the check below shows.
  auto st = m.ImportJSON(
      R"({"group":{"operator":"$and","conditions":[{"field":"a","operator":"$eq","value":1},{"field":"b"}]}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid condition format: missing operator");
  EXPECT_EQ(GroupJSON(m), R"({"operator":"$and","conditions":[{"field":"a","operator":"$eq","value":1}]})");

  // Only the outer message is compared. The first two texts fail before the builder changes, the
  // others while the conditions are being added.
  for (auto [text, msg] : std::vector<std::pair<std::string, std::string>>{
           {"not json", "failed to deserialize query"},
           {R"({"options":{"skip":"x"}})", "failed to deserialize query"},
           {R"({"group":{"operator":"$and","conditions":[5]}})", "failed to decode condition"},
           {R"({"group":{"operator":"$and","conditions":[null]}})",
            "invalid condition format: missing operator"},
           {R"({"group":{"operator":"$and","conditions":[{"operator":"$or","conditions":7}]}})",
            "failed to parse query group"},
           {R"({"group":{"operator":"$and","conditions":[{"operator":"$eq","field":7}]}})",
            "failed to parse query condition"},
           // An empty operator is left out of the text form, so it would not read back.
           {R"({"group":{"operator":"$and","conditions":[{"field":"a","operator":"","value":1}]}})",
            "invalid condition format: missing operator"},
       }) {
    queryBuilderEx b;
    b.Skip(4);
    auto s = b.ImportJSON(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(ErrorMessage(s.error()), msg) << text;
  }
}

TEST(Normalize, Shapes) {
  auto leaf = [](std::string f, std::string op, Value v, bool neg = false) {
    return std::shared_ptr<ConditionExpression>(std::make_shared<baseConditionEx>(f, op, v, neg));
  };
  // The parent stays null, as these trees are only read and no cursor has to climb them.
  auto group = [](std::string op, std::vector<ConditionMember> items, bool neg = false) {
    auto g = std::make_shared<conditionGroupEx>(op, nullptr, neg);
    for (auto& i : items) g->AddCondition(i);
    return std::shared_ptr<ConditionGroup>(g);
  };
  // No tree at all counts as a plain $and without conditions, and nothing is left to check.
  auto nq = normalizeQuery(nullptr);
  EXPECT_TRUE(nq.rootIsPlainAnd);
  EXPECT_FALSE(nq.rootIsFlatOr);
  EXPECT_EQ(residualTree(nq, nullptr, nullptr), nullptr);

  auto a = leaf("a", "$eq", 1), b = leaf("b", "$gt", 2);
  // The inner $and is flattened: all three leaves are required and the root still counts as a
  // plain $and.
  auto t1 = group("$and", {a, b, group("$and", {leaf("c", "$eq", 3)})});
  nq = normalizeQuery(t1.get());
  ASSERT_EQ(nq.required.size(), 3u);
  EXPECT_TRUE(nq.rootIsPlainAnd);
  // Once every leaf is guaranteed no residual remains. With only the first one guaranteed, the
  // whole original tree comes back, not a reduced one, hence the comparison with t1.get().
  GuaranteedSet all{nq.conditions[0].expr, nq.conditions[1].expr, nq.conditions[2].expr};
  EXPECT_EQ(residualTree(nq, t1.get(), &all), nullptr);
  GuaranteedSet some{nq.conditions[0].expr};
  EXPECT_EQ(residualTree(nq, t1.get(), &some), t1.get());

  // The two sides of the $or are not required one by one, so only a is. Even with every leaf
  // guaranteed the full tree remains to be checked, because the root is no plain $and.
  auto t2 = group("$and", {a, group("$or", {leaf("x", "$eq", 1), leaf("y", "$eq", 2)})});
  nq = normalizeQuery(t2.get());
  EXPECT_FALSE(nq.rootIsPlainAnd);
  ASSERT_EQ(nq.required.size(), 1u);
  EXPECT_EQ(nq.required[0].field, "a");
  GuaranteedSet every;
  for (auto& c : nq.conditions) every.insert(c.expr);
  EXPECT_EQ(residualTree(nq, t2.get(), &every), t2.get());

  nq = normalizeQuery(group("$or", {a, b, leaf("c", "$eq", 1)}).get());
  EXPECT_TRUE(nq.rootIsFlatOr);
  EXPECT_TRUE(nq.required.empty());
  // A negated leaf or a nested group, even an empty one, keeps an $or from being flat.
  EXPECT_FALSE(normalizeQuery(group("$or", {a, leaf("c", "$eq", 1, true)}).get()).rootIsFlatOr);
  EXPECT_FALSE(normalizeQuery(group("$or", {a, group("$and", {})}).get()).rootIsFlatOr);

  // Negation takes away the required mark from the leaf but not the plain $and from the root.
  nq = normalizeQuery(group("$and", {leaf("a", "$eq", 1, true)}).get());
  EXPECT_TRUE(nq.conditions[0].negated);
  EXPECT_FALSE(nq.conditions[0].required);
  EXPECT_TRUE(nq.rootIsPlainAnd);

  // A $not group negates the leaf below it. With the group's own flag set as well the two
  // negations cancel out, yet the leaf is still not required.
  nq = normalizeQuery(group("$and", {group("$not", {leaf("a", "$eq", 1)})}).get());
  EXPECT_TRUE(nq.conditions[0].negated);
  EXPECT_FALSE(nq.conditions[0].required);
  nq = normalizeQuery(group("$and", {group("$not", {leaf("a", "$eq", 1)}, true)}).get());
  EXPECT_FALSE(nq.conditions[0].negated);
  EXPECT_FALSE(nq.conditions[0].required);

  // $exists is reduced to one plain boolean: negating true gives false, the number 1 counts as
  // true, and the negated mark is gone since the value already includes it. That is why the leaf
  // stays required.
  for (auto [l, wantExists] : std::vector<std::pair<std::shared_ptr<ConditionExpression>, bool>>{
           {leaf("a", "$exists", false), false},
           {leaf("a", "$exists", true, true), false},
           {leaf("a", "$exists", 1), true}}) {
    nq = normalizeQuery(group("$and", {l}).get());
    EXPECT_EQ(nq.conditions[0].exists, wantExists);
    EXPECT_EQ(nq.conditions[0].value, Value(wantExists));
    EXPECT_FALSE(nq.conditions[0].negated);
    EXPECT_TRUE(nq.conditions[0].required);
  }
  // A single value under $in becomes a list of one, so 5 turns into [5]. A negated $in keeps its
  // mark and is not required.
  nq = normalizeQuery(group("$and", {leaf("a", "$in", 5)}).get());
  EXPECT_EQ(nq.conditions[0].value, Value(List{Value(5)}));
  nq = normalizeQuery(group("$and", {leaf("a", "$in", Value(List{Value(1)}), true)}).get());
  EXPECT_TRUE(nq.conditions[0].negated);
  EXPECT_FALSE(nq.conditions[0].required);
}

}  // namespace
}  // namespace ostrel::db::query
