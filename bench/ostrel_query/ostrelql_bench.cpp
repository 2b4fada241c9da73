// OstrelQL reading beside the query builder, in one run: for each query shape, the median time
// to get a ready builder from the text (fresh builder + ImportOstrelQL) and from builder calls
// (fresh builder + the same calls), in Repetitions() alternating pairs, each a row
// (bench/common/rows.h) of nanoseconds.
//
//   ostrelql_bench [--reps N]     (runs per shape and side, default 20000, 2000 when quick)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "ostrel/db/query/query_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::Value;
using ostrel::db::query::queryBuilderEx;

struct Shape {
  std::string name;
  std::function<void(queryBuilderEx&)> build;
};

std::string S(std::string_view v) { return std::string(v); }

std::vector<Shape> Shapes() {
  using namespace ostrel;
  return {
      {"one equality", [](queryBuilderEx& b) { b.Where("city", S(OpEq), {Value(std::string("Oslo"))}); }},
      {"range + sort + limit",
       [](queryBuilderEx& b) {
         b.Where("age", S(OpGte), {Value(int64_t{18})})
             .And("age", S(OpLt), {Value(int64_t{65})})
             .SortBy("age", SortOrder::Descending)
             .Limit(20);
       }},
      {"in list of 10",
       [](queryBuilderEx& b) {
         std::vector<Value> v;
         for (int i = 0; i < 10; ++i) v.emplace_back(std::string("c") + std::to_string(i));
         b.Where("city", S(OpIn), v);
       }},
      {"or of three, text ops",
       [](queryBuilderEx& b) {
         b.Where("name", S(OpStartsWith), {Value(std::string("A"))})
             .Or("name", S(OpEndsWith), {Value(std::string("z"))})
             .Or("mail", S(OpHasSubstring), {Value(std::string("@example"))});
       }},
      {"nested groups, 8 leaves",
       [](queryBuilderEx& b) {
         b.Where("a", S(OpEq), {Value(int64_t{1})})
             .AndGroup()
             .Where("b", S(OpGt), {Value(2.5)})
             .Or("c", S(OpExists), {Value(true)})
             .EndGroup()
             .AndNotGroup()
             .Where("d", S(OpBetween), {Value(int64_t{3}), Value(int64_t{9})})
             .And("e", S(OpContains), {Value(std::string("x"))})
             .EndGroup()
             .And("f.g.h", S(OpLte), {Value(int64_t{100})})
             .AndNot("i", S(OpEq), {Value()})
             .And("j", S(OpGt), {Value(std::string("2024-01-01"))})
             .SortBy("a", SortOrder::Ascending)
             .ThenBy("b", SortOrder::Descending)
             .Skip(10)
             .Limit(100);
       }},
  };
}

double MedianNs(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Times fn over reps runs in groups of 16 (one clock read pair per group), answering the
// median per call.
double Time(int reps, const std::function<void()>& fn) {
  constexpr int kGroup = 16;
  std::vector<double> per;
  per.reserve(static_cast<size_t>(reps / kGroup + 1));
  for (int done = 0; done < reps; done += kGroup) {
    auto t0 = Clock::now();
    for (int i = 0; i < kGroup; ++i) fn();
    per.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kGroup);
  }
  return MedianNs(per);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = bench::Sized(20000, 2000);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[++i]);
  }
  std::printf("OstrelQL text -> ready builder, beside the same builder calls (median per query, %d runs)\n", reps);
  const int per_pair = std::max(16, reps / bench::Repetitions());
  bench::SetSize(std::to_string(per_pair * bench::Repetitions()) + " runs per query");
  for (const auto& shape : Shapes()) {
    queryBuilderEx probe;
    shape.build(probe);
    auto text = probe.ExportOstrelQL(false);
    if (!text) {
      std::fprintf(stderr, "%s: %s\n", shape.name.c_str(), text.error().message().c_str());
      return 1;
    }
    // The text must read back to itself, or the comparison is void.
    queryBuilderEx check;
    if (auto st = check.ImportOstrelQL(*text); !st || *check.ExportOstrelQL(false) != *text) {
      std::fprintf(stderr, "%s: the text does not read back\n", shape.name.c_str());
      return 1;
    }
    size_t sink = 0;
    std::printf("%s: %s\n", shape.name.c_str(), text->c_str());
    (void)bench::Pairs(
        {shape.name, "ns", "builder calls", {}},
        [&] {
          return Time(per_pair, [&] {
            queryBuilderEx b;
            if (!b.ImportOstrelQL(*text)) std::abort();
            sink += b.sortFields().size();
          });
        },
        [&] {
          return Time(per_pair, [&] {
            queryBuilderEx b;
            shape.build(b);
            sink += b.sortFields().size();
          });
        });
    if (sink == 1) std::printf(" ");
  }
  return 0;
}
