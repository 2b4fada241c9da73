// One complete Run of an empty script with the whole global scope installed, alone and with
// 16 threads at once, beside the start-up time of two stand-alone interpreters (js102 -e ''
// and node -e 0) measured in the same process.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scribbet/logger.h"
#include "skrivo/engine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

skrivo::SkrivoEngine MakeEngine() {
  // Lines are rendered and thrown away: the run pays for its final entry as in service.
  auto logger = scribbet::New("movrit-job", {scribbet::OptDestination(scribbet::DstDiscard)});
  return skrivo::NewSkrivoEngine(logger ? *logger : scribbet::NewDiscard());
}

void BM_RunEmptyScript(benchmark::State& state) {
  static const skrivo::SkrivoEngine engine = MakeEngine();
  auto ctx = base::Background();
  for (auto _ : state) {
    auto s = engine.Run(ctx, "bench", "empty", "", 0ns);
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEmptyScript)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RunEmptyScript)
    ->Name("BM_RunEmptyScript/16threads")
    ->Threads(16)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Start and wait for a program; skipped when it is not installed.
void ProcessStart(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError((argv[0] + " is not installed").c_str());
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
  }
}
BENCHMARK_CAPTURE(ProcessStart, js102, std::vector<std::string>{"js102", "-e", ""})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK_CAPTURE(ProcessStart, node, std::vector<std::string>{"node", "-e", "0"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Keeps the medians so the summary can set them side by side.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median" || r.iterations == 0) continue;
      double ms = r.GetAdjustedRealTime();  // in the benchmark's unit: milliseconds
      std::string name = r.benchmark_name();
      if (name.find("16threads") != std::string::npos) {
        auto it = r.counters.find("items_per_second");
        if (it != r.counters.end()) per_second_16 = it->second;
      } else if (name.find("BM_RunEmptyScript") != std::string::npos) {
        run_ms = ms;
      } else if (name.find("js102") != std::string::npos) {
        js102_ms = ms;
      } else if (name.find("node") != std::string::npos) {
        node_ms = ms;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double run_ms = 0, per_second_16 = 0, js102_ms = 0, node_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nmedian of one complete Run of an empty script: %.3f ms (target: under 3 ms)\n", reporter.run_ms);
  std::printf("runs per second with 16 threads at once:        %.0f\n", reporter.per_second_16);
  if (reporter.js102_ms > 0 && reporter.run_ms > 0)
    std::printf("js102 -e '' process start:                      %.3f ms (%.1fx one Run)\n", reporter.js102_ms,
                reporter.js102_ms / reporter.run_ms);
  if (reporter.node_ms > 0 && reporter.run_ms > 0)
    std::printf("node -e 0 process start:                        %.3f ms (%.1fx one Run)\n", reporter.node_ms,
                reporter.node_ms / reporter.run_ms);
  return 0;
}
