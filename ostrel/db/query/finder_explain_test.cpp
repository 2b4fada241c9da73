#include <gtest/gtest.h>

#include "ostrel/db/query/finder.h"
#include "ostrel/db/query/query_test_util.h"

namespace ostrel::db::query {
namespace {

using testing::QueryStore;
using V = QueryBuilder::Values;

// The fixed rule of every intersection, folded as the writer folds it.
const std::string kRule =
    "  rule: each bucket is read into a set of document ids when it holds at most read_cap\n"
    "    entries, and a candidate of the index scan outside any set is dropped before it\n"
    "    is loaded; a larger bucket is left to the residual filter\n";

// The start of the explanation of a query without conditions on a collection without indexes.
const std::string kUnconditioned =
    "strategy: full_scan\n"
    "explanation: no conditions specified\n"
    "collection: items\n"
    "database: testdb\n"
    "scan: every document of the collection, in key order\n"
    "residual: false\n"
    "read_cap: 10000\n";

std::string Eval(finderNextGen& f) {
  auto text = f.Eval();
  return text ? *text : "error: " + text.error().message();
}

TEST(FinderExplain, TechnicalValues) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value("text: as is"), "text: as is"},
      {Value(int64_t{-42}), "-42"},
      {Value(uint8_t{7}), "7"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1e-5), "1e-05"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(true), "true"},
      {Value(List{Value(1), Value("a"), Value()}), "[1 a <nil>]"},
      {Value(Map{{"b", Value(2)}, {"a", Value(List{})}}), "map[a:[] b:2]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(formatTechnicalValue(tc.v), tc.want) << tc.want;
}

// A query without conditions or sort on a collection without indexes: the fixed scan text and
// none of the optional keys.
TEST(FinderExplain, NoConditionsNoIndex) {
  QueryStore s;
  auto f = s.Find();
  EXPECT_EQ(Eval(*f), kUnconditioned + "resumable: true\n");
  // A read cap below 1 stands for 100000.
  auto env = s.Env();
  env.hardLimit = 0;
  EXPECT_NE(Eval(*s.Find(env)).find("\nread_cap: 100000\n"), std::string::npos);
}

// Values that would read back as other kinds are quoted; skip and limit show as parameters,
// then only the sort once they are 0; the residual filter is the query's own text.
TEST(FinderExplain, SingleFieldIndexWithParameters) {
  QueryStore s;
  s.AddIndex("ia", "a");
  s.AddIndex("tn", "name", IndexType::Text);
  auto f = s.Find();
  f->Where("a", "$eq", V{true}).And("name", "$eq", V{"42"}).AndNot("c", "$exists", V{}).Skip(3).Limit(10);
  EXPECT_EQ(
      Eval(*f),
      "strategy: index_scan\n"
      "explanation: using index 'ia' on field 'a' with 1 index conditions, intersected with\n"
      "  the index buckets of 'name'\n"
      "collection: items\n"
      "database: testdb\n"
      "index:\n"
      "  name: ia\n"
      "  field: a\n"
      "  type: general\n"
      "  forced: false\n"
      "  scan_direction: forward\n"
      "  provides_sorting: false\n"
      "conditions_served:\n"
      "- field: a\n"
      "  operator: $eq\n"
      "  value: \"true\"\n"
      "intersection:\n"
      "  sets:\n"
      "  - field: name\n"
      "    operator: $eq\n"
      "    value: \"42\"\n"
      "    index: tn\n" +
          kRule +
          "residual: true\n"
          "residual_filter: .where(a = true).and(name = \"42\").andNot(c exists true).skip(3).limit(10)\n"
          "read_cap: 10000\n"
          "resumable: true\n"
          "query_parameters:\n"
          "  skip: 3\n"
          "  limit: 10\n");
  const std::string head = Eval(*f).substr(0, Eval(*f).find("residual: true\n"));
  f->SortBy("b", SortOrder::Descending).ThenBy("c", SortOrder::Ascending).Skip(0).Limit(0);
  EXPECT_EQ(Eval(*f),
            head +
                "residual: true\n"
                "residual_filter: .where(a = true).and(name = \"42\").andNot(c exists true).sortBy(b\n"
                "  desc).thenBy(c asc)\n"
                "read_cap: 10000\n"
                "resumable: false\n"
                "query_parameters:\n"
                "  sort:\n"
                "  - field: b\n"
                "    order: descending\n"
                "  - field: c\n"
                "    order: ascending\n");
}

// A compound scan with an open lower bound writes the prefix and then the upper bound; a null
// prefix value and an existing suffix; a field covered only as a non-leading field warns.
TEST(FinderExplain, CompoundIndexScan) {
  QueryStore s;
  s.AddCompound("cab", {{"c", SortOrder::Ascending}, {"b", SortOrder::Descending}});
  const std::string cab =
      "collection: items\n"
      "database: testdb\n"
      "index:\n"
      "  name: cab\n"
      "  field: c\n"
      "  type: general\n"
      "  forced: false\n"
      "  scan_direction: forward\n"
      "  provides_sorting: false\n"
      "  fields:\n"
      "  - field: c\n"
      "    order: ascending\n"
      "  - field: b\n"
      "    order: descending\n"
      "  dense: true\n";
  auto f = s.Find();
  f->Where("c", "$eq", V{42}).And("b", "$lt", V{2.5});
  EXPECT_EQ(Eval(*f),
            "strategy: compound_index_scan\n"
            "explanation: using compound index 'cab' with 1 equality prefix fields and a bounded\n"
            "  suffix\n" +
                cab +
                "  equality_prefix:\n"
                "  - \"42\"\n"
                "  range_end: \"2.5\"\n"
                "  range_end_inclusive: false\n"
                "conditions_served:\n"
                "- field: c\n"
                "  operator: $eq\n"
                "  value: \"42\"\n"
                "- field: b\n"
                "  operator: $lt\n"
                "  value: \"2.5\"\n"
                "residual: true\n"
                "residual_filter: .where(c = 42).and(b < 2.5)\n"
                "read_cap: 10000\n"
                "resumable: true\n");
  f = s.Find();
  f->Where("c", "$eq", V{Value()}).And("b", "$exists", V{});
  EXPECT_EQ(Eval(*f),
            "strategy: compound_index_scan\n"
            "explanation: using compound index 'cab' with 1 equality prefix fields and an existing\n"
            "  suffix field\n" +
                cab +
                "  equality_prefix:\n"
                "  - \"null\"\n"
                "  suffix_exists: true\n"
                "conditions_served:\n"
                "- field: c\n"
                "  operator: $eq\n"
                "  value: \"null\"\n"
                "- field: b\n"
                "  operator: $exists\n"
                "  exists: true\n"
                "residual: true\n"
                "residual_filter: .where(c = null).and(b exists true)\n"
                "read_cap: 10000\n"
                "resumable: true\n");
  f = s.Find();
  f->Where("b", "$gte", V{1e6});
  EXPECT_EQ(Eval(*f),
            "strategy: full_scan\n"
            "explanation: no suitable index found, using a full scan with the residual filter\n"
            "collection: items\n"
            "database: testdb\n"
            "scan: every document of the collection, in key order\n"
            "residual: true\n"
            "residual_filter: .where(b >= 1e+06)\n"
            "read_cap: 10000\n"
            "resumable: true\n"
            "warnings:\n"
            "- field 'b' is covered only by compound index 'cab' as a non leading field, which\n"
            "  the planner cannot use for this query; declare a single field index on 'b' or put\n"
            "  it first in the compound index\n");
}

// An id prefix scan, a sort done in memory, and a forced index streaming a reverse sort with
// another index's bucket intersected.
TEST(FinderExplain, IdPrefixSortStreamAndIntersection) {
  QueryStore s;
  s.AddIndex("ia", "a");
  s.AddIndex("ib", "b");
  auto f = s.Find();
  f->Where("_id", "$starts_with", V{"user:"});
  EXPECT_EQ(Eval(*f),
            "strategy: id_prefix_scan\n"
            "explanation: using native document key prefix scan for _id startsWith \"user:\"\n"
            "collection: items\n"
            "database: testdb\n"
            "scan: every document of the collection, in key order\n"
            "id_prefix: 'user:'\n"
            "residual: true\n"
            "residual_filter: .where(_id startsWith \"user:\")\n"
            "read_cap: 10000\n"
            "resumable: true\n");
  f = s.Find();
  f->SortBy("a", SortOrder::Descending).Limit(5);
  EXPECT_EQ(Eval(*f), kUnconditioned +
                          "resumable: false\n"
                          "query_parameters:\n"
                          "  limit: 5\n"
                          "  sort:\n"
                          "  - field: a\n"
                          "    order: descending\n");
  f = s.Find();
  f->Where("b", "$eq", V{4}).SortBy("a", SortOrder::Descending).UsingIndex("ia");
  EXPECT_EQ(Eval(*f),
            "strategy: sort_index_scan\n"
            "explanation: forced index 'ia' used for sort streaming\n"
            "collection: items\n"
            "database: testdb\n"
            "index:\n"
            "  name: ia\n"
            "  field: a\n"
            "  type: general\n"
            "  forced: true\n"
            "  scan_direction: reverse\n"
            "  provides_sorting: true\n"
            "intersection:\n"
            "  sets:\n"
            "  - field: b\n"
            "    operator: $eq\n"
            "    value: \"4\"\n"
            "    index: ib\n" +
                kRule +
                "residual: true\n"
                "residual_filter: .where(b = 4).sortBy(a desc).usingIndex(ia)\n"
                "read_cap: 10000\n"
                "resumable: true\n"
                "query_parameters:\n"
                "  sort:\n"
                "  - field: a\n"
                "    order: descending\n");
}

}  // namespace
}  // namespace ostrel::db::query
