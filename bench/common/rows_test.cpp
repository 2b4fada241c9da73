#include "bench/common/rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace bench {
namespace {

TEST(BenchRows, TargetsAreMetOnTheirSideOfTheValue) {
  struct Case {
    Target target;
    double figure;
    bool met;
  };
  const std::vector<Case> cases = {
      {AtLeast(0.8), 0.8, true},  {AtLeast(0.8), 0.79, false},    {AtLeast(0.8), 2.5, true},
      {AtMost(1.3), 1.3, true},   {AtMost(1.3), 1.31, false},     {AtMost(1.3), 0.2, true},
      {AtLeast(0.8), NAN, false}, {AtMost(1.3), INFINITY, false}, {Target{}, 0.1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.target.Met(c.figure), c.met) << c.target.Text() << " " << c.figure;
  }
  EXPECT_EQ(AtLeast(0.8).Text(), ">=0.8");
  EXPECT_EQ(AtMost(1.5).Text(), "<=1.5");
  EXPECT_EQ(Target{}.Text(), "-");
}

TEST(BenchRows, TheFigureIsTheRatioOfTheMedians) {
  struct Case {
    Row row;
    std::vector<double> ours, peer;
    double figure;
    bool met;
  };
  const std::vector<Case> cases = {
      // Medians 10 and 20 whatever the order and the outliers.
      {{"rate", "/s", "peer", AtLeast(0.8)}, {10, 1, 100, 10, 9}, {20, 20, 1, 500, 19}, 0.5, false},
      {{"time", "s", "peer", AtMost(1.3)}, {1.2, 1.0, 1.1, 9, 1.1}, {1, 1, 1, 0.1, 1}, 1.1, true},
      // An even count: the mean of the middle two.
      {{"even", "s", "peer", AtMost(1)}, {1, 2, 3, 4}, {2, 3, 4, 5}, 2.5 / 3.5, true},
      // Without a peer the row is judged on our median.
      {{"p99", "ms", "", AtMost(10)}, {3, 12, 4, 5, 50}, {}, 5, true},
      // A side with no figures (a step that failed) is never met.
      {{"empty", "s", "peer", AtMost(2)}, {1, 1}, {}, NAN, false},
      {{"zero", "/s", "peer", AtLeast(0.8)}, {5}, {0}, NAN, false},
  };
  for (const Case& c : cases) {
    const RowFigures f = Figures(c.row, c.ours, c.peer);
    if (std::isnan(c.figure)) {
      EXPECT_TRUE(std::isnan(f.figure)) << c.row.name;
    } else {
      EXPECT_NEAR(f.figure, c.figure, 1e-9) << c.row.name;
    }
    EXPECT_EQ(f.met, c.met) << c.row.name;
  }
}

// bench/summary_test.py parses these same lines.
TEST(BenchRows, TheMachineLineHoldsEveryField) {
  SetSize("");
  const Row with_peer{"CopyToVFS 1 GiB", "MiB/s", "cp", AtLeast(0.8)};
  EXPECT_EQ(RowLine("kavel_bench", with_peer, Figures(with_peer, {400, 410, 390}, {500, 500, 500})),
            "bench-row\tkavel_bench\tCopyToVFS 1 GiB\tMiB/s\t400\tcp\t500\t0.8\t>=0.8\tyes"
            "\t390\t410\t500\t500\t0.78\t0.82\t-");
  SetSize("2000 files\tof 4 KiB");
  const Row alone{"p99\tcreation to callback", "ms", "", AtMost(10)};
  EXPECT_EQ(RowLine("movrit_watch_bench", alone, Figures(alone, {12.5}, {})),
            "bench-row\tmovrit_watch_bench\tp99 creation to callback\tms\t12.5\t-\t-\t12.5\t<=10\tno"
            "\t12.5\t12.5\t-\t-\t12.5\t12.5\t2000 files of 4 KiB");
  SetSize("64 MiB");
  const Row unjudged{"archive size", "MiB", "zip", Target{}};
  EXPECT_EQ(RowLine("skrivo_local_bench", unjudged, Figures(unjudged, {}, {3})),
            "bench-row\tskrivo_local_bench\tarchive size\tMiB\tnan\tzip\t3\tnan\t-\t-"
            "\tnan\tnan\t3\t3\tnan\tnan\t64 MiB");
  SetSize("");
}

// The figure's spread is that of the pairs' ratios, which the sides' own spreads do not give: a
// busy spell that slows both sides of one pair leaves its ratio alone.
TEST(BenchRows, TheFigureSpreadIsThatOfThePairs) {
  struct Case {
    Row row;
    std::vector<double> ours, peer;
    double min, max;  // NAN: none
  };
  const Case cases[] = {
      {{"rate", "/s", "peer", {}}, {100, 50, 200}, {100, 50, 100}, 1, 2},
      {{"rate", "/s", "peer", {}}, {10, 20}, {20, 20}, 0.5, 1},
      // Counts that differ (a program's own rounds) pair nothing.
      {{"rate", "/s", "peer", {}}, {1, 2, 3}, {1, 2}, NAN, NAN},
      {{"rate", "/s", "peer", {}}, {1, 2}, {1, 0}, NAN, NAN},
      {{"rate", "/s", "peer", {}}, {}, {}, NAN, NAN},
      // Without a peer: our own spread.
      {{"p99", "ms", "", {}}, {3, 9, 4}, {}, 3, 9},
  };
  for (const Case& c : cases) {
    const RowFigures f = Figures(c.row, c.ours, c.peer);
    if (std::isnan(c.min)) {
      EXPECT_TRUE(std::isnan(f.figure_min) && std::isnan(f.figure_max)) << c.ours.size();
    } else {
      EXPECT_DOUBLE_EQ(f.figure_min, c.min);
      EXPECT_DOUBLE_EQ(f.figure_max, c.max);
    }
  }
}

}  // namespace
}  // namespace bench
