/*
 * Exercises the registry on local instances, so the tests share no metrics with each other or with
 * the default registry. They cover the rendered text, refused names, concurrent updates and the
 * joining of name parts. Errors are compared by kind with Is, not by message.
 */
#include "movrit/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace movrit::metrics {
namespace {

TEST(RegistryTest, ExpositionListsFamiliesByNameWithHelpTypeAndValue) {
  Registry r;
  auto gauge = r.NewGauge("b_gauge", "Level with a \\ and a\nline feed.");
  auto counter = r.NewCounter("a_total", "Things counted.");
  ASSERT_TRUE(gauge.has_value() && counter.has_value());
  (*counter)->Add(2);
  (*gauge)->Dec();
  (*gauge)->Set(1234567);
  // a_total comes first although b_gauge was registered first, and Set replaces the -1 left by
  // Dec. The value 1234567 is written in exponent form.
  EXPECT_EQ(r.Exposition(),
            "# HELP a_total Things counted.\n"
            "# TYPE a_total counter\n"
            "a_total 2\n"
            "# HELP b_gauge Level with a \\\\ and a\\nline feed.\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 1.234567e+06\n");
}

TEST(RegistryTest, RefusesDuplicateAndInvalidNames) {
  Registry r;
  ASSERT_TRUE(r.NewCounter("x", "").has_value());
  // A counter already holds x, so a gauge cannot take the name either.
  auto again = r.NewGauge("x", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrDuplicateMetric));
  for (std::string_view bad : {"", "1abc", "a-b", "a b"}) {
    auto made = r.NewCounter(bad, "");
    ASSERT_FALSE(made.has_value()) << bad;
    EXPECT_TRUE(made.error().Is(ErrInvalidMetricName)) << bad;
  }
}

TEST(RegistryTest, CounterNeverGoesDownAndConcurrentUpdatesAddUp) {
  Registry r;
  Counter* c = *r.NewCounter("c_total", "");
  Gauge* g = *r.NewGauge("g", "");
  c->Add(-5);
  EXPECT_EQ(c->Value(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c->Inc();
        g->Inc();
        g->Dec();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 10000 increments give 80000; a lost update would leave less.
  EXPECT_EQ(c->Value(), 80000);
  EXPECT_EQ(g->Value(), 0);
}

TEST(RegistryTest, BuildFQNameLeavesOutEmptyParts) {
  EXPECT_EQ(BuildFQName("dorvik", "", "jobs_queued"), "dorvik_jobs_queued");
  EXPECT_EQ(BuildFQName("", "http", "requests_total"), "http_requests_total");
  EXPECT_EQ(BuildFQName("a", "b", "c"), "a_b_c");
}

}  // namespace
}  // namespace movrit::metrics
