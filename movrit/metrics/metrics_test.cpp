/*
 * Checks the process-wide metrics from the outside by comparing the whole text of the default
 * registry before and after Init. The same set of increments runs on both sides of Init, so the
 * final values show which of them counted. Comparing the full text also catches a missing, extra
 * or renamed metric.
 */
#include "movrit/metrics/metrics.h"

#include <gtest/gtest.h>

namespace movrit::metrics {
namespace {

// Queued goes up twice and down once, a net of 1, so the gauge shows that both directions work.
void BumpEverything() {
  IncScriptsRun();
  IncJobsDone();
  IncJobsCrashed();
  IncJobsQueued();
  DecJobsQueued();
  IncJobsQueued();
  IncJobsRunning();
}

// One test: the metrics are process-wide, so "before Init" must come first in the process.
TEST(MetricsTest, IncrementsDoNothingBeforeInitAndInitRegistersAllNineOnce) {
  BumpEverything();
  EXPECT_EQ(DefaultRegistry().Exposition(), "");

  Init();
  Init();  // a second call neither aborts nor registers twice
  BumpEverything();
  // The values come from the second round alone: had the first been kept, jobs_done_total would
  // read 2. The byte and file counters stay at 0 because BumpEverything does not touch them, and
  // the families appear in name order, not in the order Init registers them.
  EXPECT_EQ(DefaultRegistry().Exposition(),
            "# HELP dorvik_bytes_down_total Total bytes downloaded.\n"
            "# TYPE dorvik_bytes_down_total counter\n"
            "dorvik_bytes_down_total 0\n"
            "# HELP dorvik_bytes_up_total Total bytes uploaded.\n"
            "# TYPE dorvik_bytes_up_total counter\n"
            "dorvik_bytes_up_total 0\n"
            "# HELP dorvik_files_down_total Total files downloaded.\n"
            "# TYPE dorvik_files_down_total counter\n"
            "dorvik_files_down_total 0\n"
            "# HELP dorvik_files_up_total Total files uploaded.\n"
            "# TYPE dorvik_files_up_total counter\n"
            "dorvik_files_up_total 0\n"
            "# HELP dorvik_jobs_crashed_total Total jobs finished with status Crashed.\n"
            "# TYPE dorvik_jobs_crashed_total counter\n"
            "dorvik_jobs_crashed_total 1\n"
            "# HELP dorvik_jobs_done_total Total jobs completed with status Done.\n"
            "# TYPE dorvik_jobs_done_total counter\n"
            "dorvik_jobs_done_total 1\n"
            "# HELP dorvik_jobs_queued Number of jobs currently waiting in the queue.\n"
            "# TYPE dorvik_jobs_queued gauge\n"
            "dorvik_jobs_queued 1\n"
            "# HELP dorvik_jobs_running Number of jobs currently executing.\n"
            "# TYPE dorvik_jobs_running gauge\n"
            "dorvik_jobs_running 1\n"
            "# HELP dorvik_scripts_run_total Total number of script executions.\n"
            "# TYPE dorvik_scripts_run_total counter\n"
            "dorvik_scripts_run_total 1\n");
}

}  // namespace
}  // namespace movrit::metrics
