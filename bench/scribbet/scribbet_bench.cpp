// JSON lines per second into a rotating file, from 1 and from 16 threads, and the cost of an
// entry dropped below the threshold; the same figures for spdlog's asynchronous logger
// writing an equivalent line, so the ratio can be read from one run: each run repeated
// Repetitions() times, each row the spread of both (target: at least as many lines a second as
// spdlog from one thread).
//
// Both loggers write the same members into a 10 MiB rotating file on the same disk:
//   {"time":"...","level":"info","service":"bench","subsystem":"jobs","fn":"runScript",
//    "jobID":"j-000042","n":<i>,"comment":"copied 3 files"}
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "bench/common/gbench_rows.h"
#include "scribbet/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxFileSize = 10 * 1024 * 1024;

// A fresh folder per logger, removed when the program ends.
std::string BenchDir(const char* name) {
  static base::testing::TempDir root;
  const fs::path dir = fs::path(root.path()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

scribbet::LoggerPtr g_scribbet;
std::shared_ptr<spdlog::logger> g_spdlog;

void ScribbetSetUp(const benchmark::State&) {
  auto r = scribbet::New(
      "bench", {scribbet::OptDestination(scribbet::DstFile),
                scribbet::OptFileOptions(
                    {.LogDir = BenchDir("scribbet"), .MaxFilesToKeep = 3, .MaxSizeInBytes = kMaxFileSize})});
  if (!r) std::abort();
  g_scribbet = *r;
}

void ScribbetTearDown(const benchmark::State&) {
  g_scribbet->Close();
  g_scribbet.reset();
}

void SpdlogSetUp(const benchmark::State&) {
  spdlog::init_thread_pool(8192, 1);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(BenchDir("spdlog") + "/bench.jsonl",
                                                                     kMaxFileSize, 3);
  g_spdlog = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
  g_spdlog->set_pattern(R"({"time":"%Y-%m-%d %H:%M:%S.%e","level":"%l","service":"bench",%v})");
  g_spdlog->set_level(spdlog::level::info);
}

void SpdlogTearDown(const benchmark::State&) {
  g_spdlog->flush();
  g_spdlog.reset();
  spdlog::shutdown();
}

void BM_Scribbet_JSONLine(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    g_scribbet->Inf()
        .Svc("jobs")
        .Fn("runScript")
        .Str("jobID", "j-000042")
        .Num("n", i++)
        .Comment("copied %d files", 3)
        .Write();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog_JSONLine(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    g_spdlog->info(R"("subsystem":"jobs","fn":"runScript","jobID":"{}","n":{},"comment":"copied {} files")",
                   "j-000042", i++, 3);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Scribbet_DroppedEntry(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    g_scribbet->Dbg()
        .Svc("jobs")
        .Fn("runScript")
        .Str("jobID", "j-000042")
        .Num("n", i++)
        .Comment("copied %d files", 3)
        .Write();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog_DroppedEntry(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    g_spdlog->debug(R"("subsystem":"jobs","fn":"runScript","jobID":"{}","n":{},"comment":"copied {} files")",
                    "j-000042", i++, 3);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Scribbet_JSONLine)
    ->Setup(ScribbetSetUp)
    ->Teardown(ScribbetTearDown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_Spdlog_JSONLine)
    ->Setup(SpdlogSetUp)
    ->Teardown(SpdlogTearDown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_Scribbet_DroppedEntry)
    ->Setup(ScribbetSetUp)
    ->Teardown(ScribbetTearDown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_Spdlog_DroppedEntry)
    ->Setup(SpdlogSetUp)
    ->Teardown(SpdlogTearDown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::GbenchArgs args(argc, argv);
  benchmark::Initialize(args.argc(), args.argv());
  if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
  bench::RowsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // scribbet beside spdlog, lines or dropped entries per second (above 1: scribbet is faster).
  std::printf("\n");
  const std::string ours = "BM_Scribbet_";
  for (const std::string& name : reporter.Names()) {
    if (name.rfind(ours, 0) != 0) continue;
    const std::string what = name.substr(ours.size());
    const bool judged = what.rfind("JSONLine/", 0) == 0 && what.find("threads:1") != std::string::npos &&
                        what.find("threads:16") == std::string::npos;
    (void)bench::Report({what, "/s", "spdlog", judged ? bench::AtLeast(1.0) : bench::Target{}},
                        reporter.Rates(name), reporter.Rates("BM_Spdlog_" + what));
  }
  return 0;
}
