/*
 * Pins down the condition evaluator's answers on small JSON documents. A table runs single
 * conditions through an evaluator without text fields; further tests cover case folding, the
 * combination and negation of groups, and dotted path lookup. The helpers parse the document and
 * wrap a condition in the group that Matches expects.
 */
#include "ostrel/db/query/condition_eval.h"

#include <gtest/gtest.h>

#include "ostrel/db/query/query_builder.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query {
namespace {

// Bad JSON is recorded as a test failure that shows the text, and an empty document is returned so
// that the remaining cases still run.
DocumentMap Doc(std::string_view json) {
  auto m = DecodeMapJSON(json);
  EXPECT_TRUE(m) << json;
  return m ? *m : DocumentMap{};
}

// The negation flag is put on the condition and not on the wrapping group, because the evaluator
// ignores the flag of the outermost group.
std::shared_ptr<conditionGroupEx> Leaf(std::string field, std::string op, Value v, bool negated = false) {
  auto g = std::make_shared<conditionGroupEx>("$and");
  g->AddCondition(
      std::shared_ptr<ConditionExpression>(std::make_shared<baseConditionEx>(field, op, v, negated)));
  return g;
}

// The expected answer, want, is the one after negation has been applied.
struct Case {
  const char* name;
  const char* doc;
  const char* field;
  const char* op;
  Value value;
  bool negated;
  bool want;
};

// Rows that differ in one detail mark the borders of a rule. "missing not eq 5" is true because
// the plain comparison is false and the flag inverts it. "list gt" passes through the element 9,
// while "list gt none" fails since 9 is not above 9. "float start exponent" shows that a number
// used as a needle takes its default text form, 1e+06.
TEST(ConditionEval, OperatorTable) {
  // Shares just the 9 with the document list [1,5,9], so "list in" passes on a single common
  // element.
  const List l19{Value(9), Value(10)};
  const Case cases[] = {
      {"missing eq absent", R"({"x":1})", "a", "$eq", Value(), false, true},
      {"missing eq 5", R"({"x":1})", "a", "$eq", Value(5), false, false},
      {"missing not eq 5", R"({"x":1})", "a", "$eq", Value(5), true, true},
      {"missing exists false", R"({"x":1})", "a", "$exists", Value(false), false, true},
      {"missing exists none", R"({"x":1})", "a", "$exists", Value(), false, false},
      {"missing exists true", R"({"x":1})", "a", "$exists", Value(true), false, false},
      {"null exists false", R"({"a":null})", "a", "$exists", Value(false), false, true},
      {"null eq absent", R"({"a":null})", "a", "$eq", Value(), false, true},
      {"empty list exists", R"({"a":[]})", "a", "$exists", Value(true), false, true},
      {"empty string exists", R"({"a":""})", "a", "$exists", Value(1), false, true},
      {"list eq element", R"({"a":[1,5,9]})", "a", "$eq", Value(5), false, true},
      {"list gt", R"({"a":[1,5,9]})", "a", "$gt", Value(8), false, true},
      {"list gt none", R"({"a":[1,5,9]})", "a", "$gt", Value(9), false, false},
      {"list in", R"({"a":[1,5,9]})", "a", "$in", Value(l19), false, true},
      {"list contains", R"({"a":[1,5,9]})", "a", "$contains", Value(5), false, true},
      {"list eq whole", R"({"a":[1,5,9]})", "a", "$eq", Value(List{Value(1), Value(5), Value(9)}), false,
       true},
      {"empty list eq empty", R"({"a":[]})", "a", "$eq", Value(List{}), false, true},
      {"empty list eq 1", R"({"a":[]})", "a", "$eq", Value(1), false, false},
      {"scalar contains", R"({"a":5})", "a", "$contains", Value(5), false, false},
      {"number gt text", R"({"a":5})", "a", "$gt", Value("4"), false, false},
      {"int eq float", R"({"a":5})", "a", "$eq", Value(5.0), false, true},
      {"between float", R"({"a":5})", "a", "$between", Value(List{Value(1.5), Value(5)}), false, true},
      {"between one", R"({"a":5})", "a", "$between", Value(List{Value(1)}), false, false},
      {"between scalar", R"({"a":5})", "a", "$between", Value(5), false, false},
      {"between mixed class", R"({"a":5})", "a", "$between", Value(List{Value(1), Value("z")}), false, false},
      {"starts number needle", R"({"a":"123"})", "a", "$starts_with", Value(12), false, true},
      {"starts on number", R"({"a":123})", "a", "$starts_with", Value(12), false, false},
      {"ends", R"({"a":"hello"})", "a", "$ends_with", Value("llo"), false, true},
      {"substring", R"({"a":"hello"})", "a", "$has_substring", Value("ell"), false, true},
      {"empty needle", R"({"a":"x"})", "a", "$has_substring", Value(""), false, true},
      {"list of strings starts", R"({"a":["xa","yb"]})", "a", "$starts_with", Value("y"), false, true},
      {"case sensitive", R"({"a":"Alice"})", "a", "$eq", Value("ALICE"), false, false},
      {"nested path", R"({"a":{"b":1}})", "a.b", "$eq", Value(1), false, true},
      {"path through list", R"({"a":[{"b":1}]})", "a.b", "$eq", Value(1), false, false},
      {"unknown op", R"({"a":1})", "a", "$foo", Value(1), false, false},
      {"upper op", R"({"a":1})", "a", "$EQ", Value(1), false, false},
      {"unknown op negated", R"({"a":1})", "a", "$EQ", Value(1), true, true},
      {"lte", R"({"a":"b"})", "a", "$lte", Value("b"), false, true},
      {"lt texts bytewise", R"({"a":"B"})", "a", "$lt", Value("a"), false, true},
      {"in scalar", R"({"a":3})", "a", "$in", Value(3), false, true},
      {"float start exponent", R"({"a":"1e+06x"})", "a", "$starts_with", Value(1e6), false, true},
  };
  // No text fields are set, which is why the "case sensitive" row expects "Alice" and "ALICE" to
  // differ.
  conditionEvaluator ev;
  for (const auto& c : cases) {
    // The row's name is printed on failure, since all rows share this one line.
    EXPECT_EQ(ev.Matches(Doc(c.doc), Leaf(c.field, c.op, c.value, c.negated)), c.want) << c.name;
  }
}

// Runs the same conditions through an evaluator that has "title" as a text field and one that has
// none; each must match with the first and fail with the second.
TEST(ConditionEval, TextFieldsFoldCase) {
  conditionEvaluator text(TextFieldSet{"title"});
  conditionEvaluator plain;
  auto d = Doc(R"({"title":"Alice","n":["Bob","Carol"]})");
  for (auto* ev : {&text, &plain}) {
    bool want = ev == &text;
    EXPECT_EQ(ev->Matches(d, Leaf("title", "$eq", Value("ALICE"))), want);
    // The list mixes a number with a text: the number has to pass through folding unchanged, and
    // "alice" has to meet the folded "Alice".
    EXPECT_EQ(ev->Matches(d, Leaf("title", "$in", Value(List{Value(1), Value("alice")}))), want);
    // Needles are folded as well: "AL" becomes "al", which starts "alice".
    EXPECT_EQ(ev->Matches(d, Leaf("title", "$starts_with", Value("AL"))), want);
  }
}

// Builds groups from one condition that holds and one that fails, so each expected result follows
// from the operator alone.
TEST(ConditionEval, Groups) {
  conditionEvaluator ev;
  auto d = Doc(R"({"x":1,"y":2})");
  auto x =
      std::shared_ptr<ConditionExpression>(std::make_shared<baseConditionEx>("x", "$eq", Value(1), false));
  // The document has y = 2, so this condition is false.
  auto yBad =
      std::shared_ptr<ConditionExpression>(std::make_shared<baseConditionEx>("y", "$eq", Value(3), false));
  auto mk = [](std::string op, std::vector<ConditionMember> items, bool neg = false) {
    auto g = std::make_shared<conditionGroupEx>(op, nullptr, neg);
    for (auto& i : items) g->AddCondition(i);
    return g;
  };
  // Groups without members: and is true because nothing fails, or is false because nothing
  // matches, and not is the inverse of and.
  EXPECT_TRUE(ev.Matches(d, mk("$and", {})));
  EXPECT_FALSE(ev.Matches(d, mk("$or", {})));
  EXPECT_FALSE(ev.Matches(d, mk("$not", {})));
  // One failing member is enough for $not, even though x matches; with x alone, on the next line,
  // nothing fails and the result is false.
  EXPECT_TRUE(ev.Matches(d, mk("$not", {x, yBad})));
  EXPECT_FALSE(ev.Matches(d, mk("$not", {x})));
  EXPECT_TRUE(ev.Matches(d, mk("$or", {yBad, x})));
  // An operator that is not recognised, here the empty one, combines like $and.
  EXPECT_TRUE(ev.Matches(d, mk("", {x})));
  // A nested negated group inverts; the outermost group's flag has no effect.
  EXPECT_TRUE(ev.Matches(d, mk("$and", {std::shared_ptr<ConditionGroup>(mk("$and", {yBad}, true))})));
  EXPECT_FALSE(ev.Matches(d, mk("$and", {yBad}, true)));
  // A null member is false and is not inverted.
  EXPECT_FALSE(ev.Matches(d, mk("$and", {std::shared_ptr<ConditionGroup>()})));
  EXPECT_TRUE(ev.Matches(d, ConditionGroupPtr()));
}

// Covers the difference between a member that holds null and one that is missing, and paths made
// of empty parts.
TEST(ConditionEval, NestedValueLookup) {
  auto d = Doc(R"({"a":{"b":{"c":null}},"":{"":7}})");
  bool found = false;
  // The member c holds null, so the lookup returns a pointer to a null value and not a null
  // pointer.
  EXPECT_NE(getNestedValueEx(d, "a.b.c", &found), nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(getNestedValueEx(d, "a.x", &found), nullptr);
  EXPECT_FALSE(found);
  // The path "." splits into two empty parts, which step through the member named "" twice and
  // reach 7.
  const Value* v = getNestedValueEx(d, ".", &found);
  // Stops the test here on null, as the next line dereferences the pointer.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, Value(7.0));
}

}  // namespace
}  // namespace ostrel::db::query
