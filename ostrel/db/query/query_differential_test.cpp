#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel/db/query/query_differential_test_util.h"

namespace ostrel::db::query {
namespace {

// Every plan answers like the evaluator over a full scan, and so does the query read back from
// its OstrelQL text. The seed is fixed; OSTREL_QUERY_SEED
// and OSTREL_QUERY_QUERIES change it for exploration.
TEST(QueryDifferential, EveryPlanAgreesWithTheEvaluator) {
  uint64_t seed = 20261217;
  int queries = 250;
  if (const char* s = std::getenv("OSTREL_QUERY_SEED")) seed = std::strtoull(s, nullptr, 10);
  if (const char* q = std::getenv("OSTREL_QUERY_QUERIES")) queries = std::atoi(q);
  differential::Fixture fx;
  ASSERT_TRUE(fx.Open());
  differential::Generator gen(seed);
  std::vector<std::string> docs;
  for (int i = 0; i < 600; ++i) docs.push_back(gen.Document(i));
  ASSERT_TRUE(fx.Put(docs));
  auto rep = differential::Run(fx, seed + 1, queries);
  EXPECT_GT(rep.queries, queries / 2);
  EXPECT_GT(rep.runs, rep.queries);
  // Most queries also ran from their OstrelQL text.
  EXPECT_GT(rep.textRuns, rep.queries / 2);
  for (const auto& [strategy, n] : rep.strategies) std::printf("%s: %d runs\n", strategy.c_str(), n);
  // Every kind of plan took part.
  for (const char* s : {"full_scan", "id_prefix_scan", "index_scan", "index_scan_sorted",
                        "compound_index_scan", "sort_index_scan", "or_multi_scan"}) {
    EXPECT_GT(rep.strategies[s], 0) << s;
  }
  for (size_t i = 0; i < rep.failures.size() && i < 10; ++i) ADD_FAILURE() << rep.failures[i];
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.size() << " disagreements";
}

}  // namespace
}  // namespace ostrel::db::query
