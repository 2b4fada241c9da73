// JSON lines per second into a rotating file, from 1 and from 16 threads, and the cost of an
// entry dropped below the threshold; the same figures for spdlog's asynchronous logger
// writing an equivalent line, so the ratio can be read from one run.
//
// Both loggers write the same members into a 10 MiB rotating file on the same disk:
//   {"time":"...","level":"info","service":"bench","subsystem":"jobs","fn":"runScript",
//    "jobID":"j-000042","n":<i>,"comment":"copied 3 files"}
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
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

// Keeps each run's rate so the peer ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.aggregate_name.empty()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf(
        "\nscribbet / spdlog (lines or dropped entries per second; above 1 means scribbet is faster)\n");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Scribbet_", 0) != 0) continue;
      std::string peer = "BM_Spdlog_" + name.substr(std::strlen("BM_Scribbet_"));
      auto it = rates_.find(peer);
      if (it == rates_.end() || it->second == 0) continue;
      std::printf("  %-45s %12.0f /s vs %12.0f /s  ratio %.2f\n", name.c_str() + 12, rate, it->second,
                  rate / it->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
