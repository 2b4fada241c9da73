// One complete Run of an empty script with the whole global scope installed, alone and with
// 16 threads at once, beside the start-up time of two stand-alone interpreters (js102 -e ''
// and node -e 0) measured in the same process; each run repeated Repetitions() times (target:
// one Run under 3 ms).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/gbench_rows.h"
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
BENCHMARK(BM_RunEmptyScript)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunEmptyScript)
    ->Name("BM_RunEmptyScript/16threads")
    ->Threads(16)
    ->Unit(benchmark::kMillisecond)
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
    ->UseRealTime();
BENCHMARK_CAPTURE(ProcessStart, node, std::vector<std::string>{"node", "-e", "0"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace

// Each repetition's figures of the first run whose name holds part.
std::vector<double> Of(const bench::RowsReporter& r, const std::string& part, bool rates) {
  for (const std::string& name : r.Names())
    if (name.find(part) != std::string::npos) return rates ? r.Rates(name) : r.Times(name);
  return {};
}

int main(int argc, char** argv) {
  bench::GbenchArgs args(argc, argv);
  benchmark::Initialize(args.argc(), args.argv());
  bench::RowsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  const std::vector<double> run_ms = Of(reporter, "BM_RunEmptyScript/real_time", false);
  (void)bench::Report({"one Run of an empty script", "ms", "", bench::AtMost(3)}, run_ms);
  // Sixteen runs finish in each iteration's real time.
  std::vector<double> per_second_16;
  for (double ms : Of(reporter, "16threads", false)) per_second_16.push_back(ms > 0 ? 16 * 1000 / ms : 0);
  (void)bench::Report({"runs a second, 16 threads at once", "/s", "", {}}, per_second_16);
  // A whole interpreter process started beside one Run (below 1: a Run costs less).
  (void)bench::Report({"one Run beside a process start", "ms", "js102 -e ''", {}}, run_ms,
                      Of(reporter, "ProcessStart/js102", false));
  (void)bench::Report({"one Run beside a process start", "ms", "node -e 0", {}}, run_ms,
                      Of(reporter, "ProcessStart/node", false));
  return 0;
}
