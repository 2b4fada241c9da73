/*
 * Checks the text form of a query in both directions: reading calls into a builder and writing a
 * builder out as text. The reading tests run tables of texts through ImportOstrelQL and compare
 * the resulting tree or options, as JSON text, with strings put together by small helpers. The
 * writing tests build queries with calls or from JSON and compare the exported text, compact and
 * indented. The last tests join both directions and expect that a text which was read and written
 * again no longer changes. Table cases start from a new builder, so no case depends on another.
 */
#include "ostrel/db/query/ostrelql.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ostrel/db/query/finder.h"
#include "ostrel/db/query/query_differential_test_util.h"
#include "ostrel/db/query/query_test_util.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {
namespace {

using V = queryBuilderEx::Values;

using testing::GroupJSON;

// The value is pasted in as JSON, so a text value brings its own quotes: Leaf("a", "$eq", "1")
// gives {"field":"a","operator":"$eq","value":1}. The negated member is added only when true, as
// the export leaves it out otherwise. Doubled braces are how a fmt format string writes a single
// one.
std::string Leaf(std::string_view field, std::string_view op, std::string_view value, bool negated = false) {
  return fmt::format(R"({{"field":"{}","operator":"{}","value":{}{}}})", field, op, value,
                     negated ? R"(,"negated":true)" : "");
}
// Items are finished JSON, from Leaf or from a nested G, and are joined without blanks. The result
// is compared as text, so the order of the items counts.
std::string G(std::string_view op, std::initializer_list<std::string> items) {
  std::string out = fmt::format(R"({{"operator":"{}","conditions":[)", op);
  bool first = true;
  for (const auto& i : items) {
    if (!first) out += ',';
    first = false;
    out += i;
  }
  return out + "]}";
}

// The whole state a text sets: the tree and the options, as the JSON form writes them.
std::string State(queryBuilderEx& b) {
  auto json = b.ExportJSON();
  return json ? *json : "error: " + json.error().message();
}

TEST(OstrelQL, ReadsEveryForm) {
  const std::string a1 = Leaf("a", "$eq", "1"), b2 = Leaf("b", "$eq", "2"), c3 = Leaf("c", "$eq", "3");
  struct Case {
    const char* text;
    std::string group;
  };
  // Some results are easy to misjudge. An or call after and calls wraps what came before in an
  // $and inside an $or root, while an expression inside one call opens a new group below the
  // current one. Blanks inside quotes are folded, an escaping backslash stays in the value, quoted
  // list items may turn into numbers, and a null value leaves no value member.
  const Case cases[] = {
      {"where(a = 1)", G("$and", {a1})},
      {".where(a = 1)", G("$and", {a1})},
      {"where(a=1)", G("$and", {a1})},
      {"where((a = 1))", G("$and", {a1})},
      {"where(a   =\t1)", G("$and", {a1})},
      {"where(a = 1).and(b > 2).or(c exists)",
       G("$or", {G("$and", {a1, Leaf("b", "$gt", "2")}), Leaf("c", "$exists", "true")})},
      {" .where(a = 1)\n  .and(b = 2) \n", G("$and", {a1, b2})},
      {"where(a >= 1).and(a <= 2).and(a < 3).and(a > 4)",
       G("$and",
         {Leaf("a", "$gte", "1"), Leaf("a", "$lte", "2"), Leaf("a", "$lt", "3"), Leaf("a", "$gt", "4")})},
      {"where(name = \"x.y\")", G("$and", {Leaf("name", "$eq", R"("x.y")")})},
      {"where(price > 1.5)", G("$and", {Leaf("price", "$gt", "1.5")})},
      {"where(\"my field\" = 'v')", G("$and", {Leaf("my field", "$eq", R"("v")")})},
      {"where(a = word)", G("$and", {Leaf("a", "$eq", R"("word")")})},
      {"where(a = null)", G("$and", {R"({"field":"a","operator":"$eq"})"})},
      {"where(a = false)", G("$and", {Leaf("a", "$eq", "false")})},
      {"where(a = -7)", G("$and", {Leaf("a", "$eq", "-7")})},
      {"where(a = 1e+06)", G("$and", {Leaf("a", "$eq", "1000000")})},
      {"where(a = \"it's\")", G("$and", {Leaf("a", "$eq", R"("it's")")})},
      {R"(where(a = 'x\'y'))", G("$and", {Leaf("a", "$eq", R"("x\\'y")")})},
      {"where(a = \"two  blanks\")", G("$and", {Leaf("a", "$eq", R"("two blanks")")})},
      {"where(x between 1 and 5)", G("$and", {Leaf("x", "$between", "[1,5]")})},
      {"where(x between 1 and 5 and y = 2)",
       G("$and", {G("$and", {Leaf("x", "$between", "[1,5]"), Leaf("y", "$eq", "2")})})},
      {"where(x in [1, \"a\", 'b'])", G("$and", {Leaf("x", "$in", R"([1,"a","b"])")})},
      {"where(x in [\"1\", \"2\"])", G("$and", {Leaf("x", "$in", "[1,2]")})},
      {"where(x in [[1, 2]])", G("$and", {Leaf("x", "$in", R"(["[1","2]"])")})},
      {"where(t contains x).and(t hasSubstring \"y\").and(t startsWith z).and(t endsWith w)",
       G("$and", {Leaf("t", "$contains", R"("x")"), Leaf("t", "$has_substring", R"("y")"),
                  Leaf("t", "$starts_with", R"("z")"), Leaf("t", "$ends_with", R"("w")")})},
      {"where(t exists).and(u exists false).and(v exists true)",
       G("$and",
         {Leaf("t", "$exists", "true"), Leaf("u", "$exists", "false"), Leaf("v", "$exists", "true")})},
      {"whereNot(a = 1).andNot(b = 2)",
       G("$and", {Leaf("a", "$eq", "1", true), Leaf("b", "$eq", "2", true)})},
      {"where(a = 1).orNot(b = 2)", G("$and", {a1, G("$or", {Leaf("b", "$eq", "2", true)})})},
      // Logical expressions inside one call open groups that stay open.
      {"where(a = 1 or b = 2).and(c = 3)", G("$and", {G("$or", {a1, b2, G("$and", {c3})})})},
      {"where(a = 1 or b = 2).endGroup().and(c = 3)", G("$and", {G("$or", {a1, b2}), c3})},
      {"where(a = 1 OR b = 2)", G("$and", {G("$or", {a1, b2})})},
      {"where(a = 1 And b = 2)", G("$and", {G("$and", {a1, b2})})},
      {"where(a = 1 and b = 2 or c = 3)", G("$and", {G("$or", {Leaf("a", "$eq", R"("1 and b = 2")"), c3})})},
      {"where(x = 0).or(a = 1 and b = 2)",
       G("$and", {Leaf("x", "$eq", "0"), G("$or", {G("$and", {a1, b2})})})},
      {"where(x = 0).or(a = 1 or b = 2)", G("$and", {Leaf("x", "$eq", "0"), G("$or", {a1, b2})})},
      {"whereNot(a = 1 and b = 2)", G("$and", {G("$not", {a1, b2})})},
      {"whereNot(a = 1 or b = 2)", G("$and", {G("$or", {G("$not", {a1, b2})})})},
      {"where(x = 0).andNot(a = 1 or b = 2)",
       G("$and", {Leaf("x", "$eq", "0"), G("$or", {G("$not", {a1, b2})})})},
      {"where(x = 0).orNot(a = 1 and b = 2)",
       G("$and", {Leaf("x", "$eq", "0"), G("$or", {G("$not", {a1, b2})})})},
      {"where(a = \"x or y\")", G("$and", {Leaf("a", "$eq", R"("x or y")")})},
      {"where(a in [1 or 2])", G("$and", {Leaf("a", "$in", R"(["1 or 2"])")})},
      // where in an open group replaces that group's items only, as the builder's Where does:
      // emptying the root instead would cut the open group, and the conditions in it, out of
      // the tree, and the query would match every document.
      {"where(x = 0).orGroup().where(a = 1 or b = 2)",
       G("$and", {Leaf("x", "$eq", "0"), G("$or", {G("$or", {a1, b2})})})},
      {"andGroup().where(a = 1 or b = 2)", G("$and", {G("$and", {G("$or", {a1, b2})})})},
      {"andGroup().where(a = 1 or b = 2).endGroup().and(c = 3)",
       G("$and", {G("$and", {G("$or", {a1, b2}), c3})})},
      {"andGroup().where(a = 1).endGroup().orGroup(ignored).where(b = 2).or(c = 3).endGroup()",
       G("$and", {G("$and", {a1}), G("$or", {b2, c3})})},
      {"notGroup().where(a = 1).and(b = 2).endGroup().and(c = 3)",
       G("$and", {G("$not", {a1, G("$and", {b2}), G("$and", {c3})})})},
      {"where(a = 1).andNotGroup().where(b = 2).endGroup().orNotGroup().where(c = 3)",
       G("$and", {a1, G("$not", {b2}), G("$or", {G("$not", {c3})})})},
  };
  for (const auto& tc : cases) {
    queryBuilderEx q;
    // The message after << is evaluated only on failure, so error() is not called on a good
    // status; it reads the text a second time just to get the reason.
    ASSERT_TRUE(q.ImportOstrelQL(tc.text)) << tc.text << ": " << q.ImportOstrelQL(tc.text).error().message();
    EXPECT_EQ(GroupJSON(q), tc.group) << tc.text;
  }
}

TEST(OstrelQL, ReadsOptions) {
  struct Case {
    const char* text;
    std::string options;
    // Kept apart from options because the JSON form writes using_index beside the options object,
    // not inside it; empty means the member is absent.
    std::string usingIndex;
  };
  // Signs are accepted on counts, so +4 reads as 4. sortBy replaces the sort fields gathered so
  // far, which is why only b is left after thenBy(a).sortBy(b desc).
  const Case cases[] = {
      {"limit(5)", R"({"limit":5})", ""},
      {"skip(-3).limit(+4)", R"({"skip":-3,"limit":4})", ""},
      {"sortBy(age)", R"({"sortFields":[{"Field":"age","Order":0}]})", ""},
      {"sortBy(age desc).thenBy(name asc)",
       R"({"sortFields":[{"Field":"age","Order":1},{"Field":"name","Order":0}]})", ""},
      {"thenBy(a).sortBy(b desc)", R"({"sortFields":[{"Field":"b","Order":1}]})", ""},
      {"usingIndex(idx)", "{}", "idx"},
      {"usingIndex( \"idx\" )", "{}", "idx"},
      {"usingIndex('idx')", "{}", "idx"},
  };
  for (const auto& tc : cases) {
    queryBuilderEx q;
    ASSERT_TRUE(q.ImportOstrelQL(tc.text)) << tc.text;
    std::string want = R"({"group":{"operator":"$and","conditions":[]},"options":)" + tc.options +
                       (tc.usingIndex.empty() ? "" : R"(,"using_index":")" + tc.usingIndex + "\"") + "}";
    EXPECT_EQ(State(q), want) << tc.text;
  }
}

TEST(OstrelQL, ReadingResetsTheBuilderButKeepsTheResumeState) {
  queryBuilderEx q;
  // Everything set here has to be gone after the import: the condition, the counts, the sort order
  // and the index.
  q.Where("x", "$eq", V{1}).Skip(3).Limit(4).SortBy("x", SortOrder::Descending).UsingIndex("i");
  q.FailOnTruncation(true).ResumeAfter("tok");
  q.EndGroup();  // a sticky error, cleared by the reset
  // Makes sure the error was really set; otherwise the successful import below would prove nothing
  // about clearing it.
  ASSERT_TRUE(q.err());
  ASSERT_TRUE(q.ImportOstrelQL("where(a = 1)"));
  EXPECT_EQ(State(q),
            R"({"group":{"operator":"$and","conditions":[{"field":"a","operator":"$eq","value":1}]},)"
            R"("options":{"failOnTruncation":true,"resumeAfter":"tok"}})");
}

TEST(OstrelQL, ErrorMessages) {
  struct Case {
    const char* text;
    std::string message;
  };
  // Errors about conditions and unknown methods stand without a method name, while those of sorts,
  // counts and index names carry the prefix "error parsing method". In skip( 5 ) the message shows
  // 5 with only its trailing blank, because the text after the opening parenthesis is trimmed
  // before the closing one is cut off. The empty condition between two and keywords gives a
  // message that ends in a blank.
  const Case cases[] = {
      {"where(a = 1).limit", "invalid method call format at token: limit"},
      {"where(a = 1", "missing closing parenthesis in method call: where(a = 1"},
      {"where(a = 1) x", "missing closing parenthesis in method call: where(a = 1) x"},
      {"select(a = 1)", "unknown method: select"},
      {"Where(a = 1)", "unknown method: Where"},
      {"where(a != 1)",
       R"(error parsing condition: a != 1: unsupported operator "!=" in condition "a != 1"; use whereNot/andNot/orNot for inequality)"},
      {"where(a = \"!=\")", ""},
      {"where(a = \"x and y\" between 1)",
       R"(error parsing condition: a = "x and y" between 1: invalid between expression: a = "x and y" between 1)"},
      {"where(x = 1 or a and c between 2)",
       "error parsing nested condition: a and c between 2: invalid between expression: a and c between 2"},
      {"where(a exists maybe)",
       "error parsing condition: a exists maybe: invalid value for EXISTS operator: maybe"},
      {"where(a in 1, 2)", "error parsing condition: a in 1, 2: invalid array format for IN operator: 1, 2"},
      {"where(a in [1, 2)",
       "error parsing condition: a in [1, 2: missing closing bracket for IN operator array: [1, 2"},
      {"where(a)", "error parsing condition: a: invalid expression, no operator found: a"},
      {"where(a = 1 or b)", "error parsing nested condition: b: invalid expression, no operator found: b"},
      {"and(a = 1 and  and b = 2)",
       "error parsing nested condition: : invalid expression, no operator found: "},
      {"sortBy(age DESC)", "error parsing method sortBy: invalid sort order: DESC"},
      {"thenBy(age  desc)", "error parsing method thenBy: invalid sort format: age  desc"},
      {"sortBy(a b c)", "error parsing method sortBy: invalid sort format: a b c"},
      {"skip( 5 )", "error parsing method skip: invalid skip value: 5 "},
      {"skip(five)", "error parsing method skip: invalid skip value: five"},
      {"limit(1.5)", "error parsing method limit: invalid limit value: 1.5"},
      {"usingIndex(\"\")", "error parsing method usingIndex: index name cannot be empty"},
      {"usingIndex()", "error parsing method usingIndex: index name cannot be empty"},
      // Builder failures are returned at the end.
      {"where(x in [])", "invalid number of values for operator $in"},
      {"where(a = 1).endGroup()", "already at root level, cannot end group"},
  };
  for (const auto& tc : cases) {
    queryBuilderEx q;
    auto st = q.ImportOstrelQL(tc.text);
    if (tc.message.empty()) {
      EXPECT_TRUE(st) << tc.text;
      continue;
    }
    ASSERT_FALSE(st) << tc.text;
    EXPECT_EQ(st.error().message(), tc.message) << tc.text;
  }
}

TEST(OstrelQL, FailuresKeepWhatWasApplied) {
  queryBuilderEx q;
  // The third call has no operator and stops the reading: the two calls before it stay applied,
  // and d = 4 is not reached.
  auto st = q.ImportOstrelQL("where(a = 1).and(b = 2).and(c).and(d = 4)");
  ASSERT_FALSE(st);
  EXPECT_EQ(GroupJSON(q), G("$and", {Leaf("a", "$eq", "1"), Leaf("b", "$eq", "2")}));

  // A value count refused on the way lets the reading go on; the error comes at the end, and
  // a parse error after it still wins.
  queryBuilderEx r;
  st = r.ImportOstrelQL("where(a = 1).and(x in []).limit(7)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid number of values for operator $in");
  EXPECT_EQ(r.limit(), 7);
  // Both kinds of failure in one text: the builder's refusal comes first, but the malformed count
  // is what gets returned.
  st = r.ImportOstrelQL("where(x in []).limit(x)");
  EXPECT_EQ(st.error().message(), "error parsing method limit: invalid limit value: x");
}

TEST(OstrelQL, Values) {
  struct Case {
    const char* text;
    Value want;
  };
  // The rows go around the edges of the order in parseValue. "a"b" closes before its end and so
  // keeps its quotes. 9223372036854775807 is the largest int64_t and one more becomes a double.
  // 1e999 fits no double and stays text, as does False, since the literals are matched with their
  // case.
  const Case cases[] = {
      {"\"42\"", Value("42")},
      {"'a b'", Value("a b")},
      {R"("a\"b")", Value(R"(a\"b)")},
      {"\"a\"b\"", Value("\"a\"b\"")},
      {"42", Value(int64_t{42})},
      {"-42", Value(int64_t{-42})},
      {"+42", Value(int64_t{42})},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"1.25", Value(1.25)},
      {"-2e-3", Value(-2e-3)},
      {"1e999", Value("1e999")},
      {"true", Value(true)},
      {"False", Value("False")},
      {"null", Value()},
      {"  spaced  ", Value("spaced")},
      {"", Value("")},
      {"--1", Value("--1")},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseValue(tc.text), tc.want) << tc.text;
  // Kept out of the table because a NaN is not equal to itself, so an equality test is no way to
  // check it. Reading through get_if also shows that the stored type is double.
  EXPECT_TRUE(std::isinf(*parseValue("Inf").get_if<double>()));
  EXPECT_TRUE(std::isnan(*parseValue("NaN").get_if<double>()));
}

TEST(OstrelQL, Tokens) {
  // The dots inside the parentheses do not split, and the dots and blanks at both ends of the text
  // leave no empty calls.
  EXPECT_EQ(tokenizeOstrelQL(" .where(a.b = \"x.y\").and(c = 'it''s.').limit(1). "),
            (std::vector<std::string>{"where(a.b = \"x.y\")", "and(c = 'it''s.')", "limit(1)"}));
  // If the escaped quote closed the value, the next quote would open a new one and swallow the
  // rest, leaving a single call.
  EXPECT_EQ(tokenizeOstrelQL(R"(where(a = "q\".").x())"),
            (std::vector<std::string>{R"(where(a = "q\"."))", "x()"}));
  EXPECT_EQ(tokenizeOstrelQL("a)).b"), (std::vector<std::string>{"a))", "b"}));
  EXPECT_EQ(normalizeWhitespace(" \t a \n\n b  c\r\n"), "a b c");
}

// A failed export becomes a text too, so a row can name the expected error in the same column as
// an expected text.
std::string Export(queryBuilderEx& q, bool pretty) {
  auto text = q.ExportOstrelQL(pretty);
  return text ? *text : "error: " + text.error().message();
}

TEST(OstrelQL, Writes) {
  struct Case {
    const char* name;
    std::function<void(queryBuilderEx&)> build;
    std::string compact;
    std::string pretty;
  };
  // Compact and indented forms hold the same calls in the same order. Indented, each group level
  // adds two blanks and endGroup stays on the line of the last item.
  const Case cases[] = {
      {"empty", [](auto&) {}, "", ""},
      {"limit only", [](auto& q) { q.Limit(5); }, ".limit(5)", "\n.limit(5)"},
      {"options",
       [](auto& q) {
         // The negative limit is left out of the text, while the skip of 2 is written.
         q.Where("a", "$eq", V{1})
             .And("b", "$gt", V{2})
             .Skip(2)
             .Limit(-1)
             .SortBy("c", SortOrder::Descending)
             .ThenBy("d", SortOrder::Ascending)
             .UsingIndex("idx");
       },
       ".where(a = 1).and(b > 2).skip(2).sortBy(c desc).thenBy(d asc).usingIndex(idx)",
       ".where(a = 1)\n.and(b > 2)\n.skip(2)\n.sortBy(c desc)\n.thenBy(d asc)\n.usingIndex(idx)"},
      {"nested or",
       [](auto& q) {
         q.Where("a", "$eq", V{1})
             .OrGroup()
             .Where("b", "$eq", V{2})
             .Or("c", "$eq", V{3})
             .EndGroup()
             .And("d", "$eq", V{4});
       },
       ".where(a = 1).orGroup().where(b = 2).or(c = 3).endGroup().and(d = 4)",
       ".where(a = 1)\n.orGroup()\n  .where(b = 2)\n  .or(c = 3).endGroup()\n.and(d = 4)"},
      {"root or", [](auto& q) { q.Where("x", "$eq", V{"a"}).Or("y", "$lte", V{2.5}); },
       R"(.orGroup().where(x = "a").or(y <= 2.5).endGroup())",
       ".orGroup()\n  .where(x = \"a\")\n  .or(y <= 2.5).endGroup()"},
      {"negations",
       [](auto& q) {
         // An $exists without values counts as true, written here as d exists true; its negation
         // sits in the method name.
         q.WhereNot("a", "$eq", V{1})
             .OrGroup()
             .Where("b", "$eq", V{2})
             .OrNot("c", "$eq", V{3})
             .EndGroup()
             .AndNot("d", "$exists", V{});
       },
       ".whereNot(a = 1).orGroup().where(b = 2).orNot(c = 3).endGroup().andNot(d exists true)", ""},
      {"not groups",
       [](auto& q) {
         q.NotGroup().Where("a", "$eq", V{1}).EndGroup().AndNotGroup().Where("b", "$eq", V{2}).EndGroup();
       },
       ".notGroup().where(a = 1).endGroup().andNotGroup().where(b = 2).endGroup()", ""},
      {"operators",
       [](auto& q) {
         // One row for many operators and kinds of values: texts are quoted, numbers, true and
         // null are bare, a map is written in its text form and quoted. The last V holds one
         // value, an empty list, so it passes the value count that an empty V would fail.
         q.Where("a", "$in", V{1, "a"})
             .And("b", "$between", V{1, 1e6})
             .And("c", "$contains", V{"x"})
             .And("d", "$starts_with", V{"y"})
             .And("e", "$ends_with", V{"z"})
             .And("f", "$has_substring", V{"w"})
             .And("g", "$gte", V{0.0001})
             .And("h", "$lt", V{Value()})
             .And("i", "$eq", V{true})
             .And("j", "$eq", V{Value(Map{{"k", Value(1)}})})
             .And("k", "$in", V{Value(List{})});
       },
       R"(.where(a in [1, "a"]).and(b between 1 and 1e+06).and(c contains "x").and(d startsWith "y"))"
       R"(.and(e endsWith "z").and(f hasSubstring "w").and(g >= 0.0001).and(h < null).and(i = true))"
       R"(.and(j = "map[k:1]").and(k in []))",
       ""},
      {"texts are not escaped", [](auto& q) { q.Where("a", "$eq", V{"say \"hi\""}); },
       R"(.where(a = "say "hi""))", ""},
      // A JSON number held as text is a number, so it is written bare and reads back as one;
      // byte strings are written in their general text form, quoted.
      {"numbers held as text and bytes",
       [](auto& q) {
         q.Where("a", "$gt", V{Value(JSONNumber{"1.5e3"})}).And("b", "$eq", V{Value(Bytes{"AB"})});
       },
       R"(.where(a > 1.5e3).and(b = "[65 66]"))", ""},
      {"in of one value", [](auto& q) { q.Where("a", "$in", V{5}); }, ".where(a in [5])", ""},
      {"unknown operator", [](auto& q) { q.Where("a", "$foo", V{1}); }, ".where()", ""},
      {"sticky error", [](auto& q) { q.Where("a", "$between", V{1}); },
       "error: invalid number of values for operator $between", ""},
  };
  for (const auto& tc : cases) {
    queryBuilderEx q;
    tc.build(q);
    EXPECT_EQ(Export(q, false), tc.compact) << tc.name;
    // An empty pretty text means the indented form is not checked, except for the empty query,
    // whose indented text really is empty.
    if (!tc.pretty.empty() || std::string_view(tc.name) == "empty") {
      EXPECT_EQ(Export(q, true), tc.pretty) << tc.name;
    }
  }
}

TEST(OstrelQL, WritesLeavesOfUnusualShape) {
  // A between whose value is not a pair, and an "$in" whose value is no list, as the JSON form
  // can hold them.
  queryBuilderEx q;
  ASSERT_TRUE(q.ImportJSON(R"({"group":{"operator":"$and","conditions":[)"
                           R"({"field":"a","operator":"$between","value":[1]},)"
                           R"({"field":"b","operator":"$in","value":"x"},)"
                           R"({"field":"c","operator":"$in"}]}})"));
  // The between that has no pair keeps its call with nothing inside. The single text for in is put
  // in brackets without quotes, and a missing value appears as <nil>.
  EXPECT_EQ(Export(q, false), ".where().and(b in [x]).and(c in [<nil>])");
  // Unknown group operators: a nested one gets the or opener, a root one plain items.
  ASSERT_TRUE(
      q.ImportJSON(R"({"group":{"operator":"$xor","conditions":[)"
                   R"({"field":"a","operator":"$eq","value":1},)"
                   R"({"operator":"$nor","conditions":[{"field":"b","operator":"$eq","value":2}]}]}})"));
  EXPECT_EQ(Export(q, false), ".(a = 1).(b = 2).endGroup()");
  EXPECT_EQ(Export(q, true), ".(a = 1)\n\n  .(b = 2).endGroup()");
}

// A "$not" group of several items reads back with the same meaning, and the calls after it stay
// outside the negation.
TEST(OstrelQL, NotGroupOfSeveralItemsKeepsItsMeaning) {
  queryBuilderEx q;
  // The builder's And inside a "$not" group opens an "$and" group; here the group holds a and b
  // directly, as the JSON form can.
  ASSERT_TRUE(q.ImportJSON(R"({"group":{"operator":"$and","conditions":[)"
                           R"({"operator":"$not","conditions":[{"field":"a","operator":"$eq","value":1},)"
                           R"({"field":"b","operator":"$eq","value":2}]},)"
                           R"({"field":"c","operator":"$eq","value":3}]}})"));
  const std::string text = Export(q, false);
  // The extra andGroup is what keeps the meaning. Written as notGroup().where(a = 1).and(b = 2),
  // the and would open an $and group inside the $not when read, the first endGroup would close
  // only that one, and c would land inside the negation.
  EXPECT_EQ(text, ".notGroup().andGroup().where(a = 1).and(b = 2).endGroup().endGroup().and(c = 3)");
  queryBuilderEx r;
  ASSERT_TRUE(r.ImportOstrelQL(text));
  // The tree read back is not the same as the one imported: it has an $and between the $not and
  // its items, which means the same.
  EXPECT_EQ(GroupJSON(r), G("$and", {G("$not", {G("$and", {Leaf("a", "$eq", "1"), Leaf("b", "$eq", "2")})}),
                                     Leaf("c", "$eq", "3")}));
  EXPECT_EQ(Export(r, false), text);
  EXPECT_EQ(
      Export(q, true),
      ".notGroup()\n  .andGroup()\n    .where(a = 1)\n    .and(b = 2).endGroup().endGroup()\n.and(c = 3)");
}

// Random builder queries: the text of each reads back into a builder that writes the same text,
// and the text of that is a fixed point.
TEST(OstrelQL, RandomQueriesReadBackStable) {
  differential::Generator gen(4242);
  int checked = 0;
  for (int n = 0; n < 400; ++n) {
    auto f = newFinderNextGen(FinderEnv{}, {});
    differential::Generator g(static_cast<uint64_t>(gen.Int(0, 1 << 30)));
    g.Query(*f);
    if (gen.Chance(30)) f->Skip(gen.Int(0, 5));
    if (gen.Chance(30)) f->Limit(gen.Int(0, 5));
    for (const auto& s : gen.Sort()) f->ThenBy(s.Field, s.Order);
    // The compact or the indented form is chosen at random, so the reader has to cope with line
    // breaks and indents as well.
    auto text = f->ExportOstrelQL(gen.Chance(50));
    if (!text) continue;  // a value count the builder refused
    // An operator without a text form is written as an empty call, like where(), which holds no
    // operator when read; the import has to fail then.
    const bool unknownOp = f->ExportJSON()->find("$foo") != std::string::npos;
    queryBuilderEx r;
    auto st = r.ImportOstrelQL(*text);
    if (unknownOp) {
      EXPECT_FALSE(st) << *text;
      continue;
    }
    ASSERT_TRUE(st) << *text << ": " << st.error().message();
    // The comparison starts from this text, not from the first one, because the first may be
    // indented and reading may group the conditions anew.
    auto again = r.ExportOstrelQL(false);
    ASSERT_TRUE(again);
    queryBuilderEx s;
    ASSERT_TRUE(s.ImportOstrelQL(*again)) << *again;
    EXPECT_EQ(Export(s, false), *again) << *text;
    // Equal texts could still hide a difference in the tree or the options, so those are compared
    // too.
    EXPECT_EQ(State(s), State(r)) << *text;
    ++checked;
  }
  // Rounds left early by a continue do not count, so more than 200 of the 400 have to get through
  // to the end; otherwise the test could pass having compared next to nothing.
  EXPECT_GT(checked, 200);
}

}  // namespace
}  // namespace ostrel::db::query
