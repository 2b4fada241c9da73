// Rows (bench/common/rows.h) from Google Benchmark runs: every run is repeated Repetitions()
// times, the console shows each repetition, and the reporter keeps each repetition's figure by
// the run's name, so that a row sets ours beside the peer's with their spreads.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/common/rows.h"

namespace bench {

// argv with --benchmark_repetitions (Repetitions()) and, under Quick(), a short
// --benchmark_min_time added unless given; the strings live as long as the object.
class GbenchArgs {
 public:
  GbenchArgs(int argc, char** argv) {
    bool reps = false, min_time = false;
    for (int i = 0; i < argc; ++i) {
      const std::string a = argv[i];
      reps = reps || a.rfind("--benchmark_repetitions", 0) == 0;
      min_time = min_time || a.rfind("--benchmark_min_time", 0) == 0;
      args_.push_back(a);
    }
    if (!reps) args_.push_back("--benchmark_repetitions=" + std::to_string(Repetitions()));
    if (!min_time && Quick()) args_.push_back("--benchmark_min_time=0.05");
    SetSize(min_time ? "" : Quick() ? "0.05 s a repetition" : "0.5 s a repetition");
    for (auto& a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
    argc_ = int(args_.size());
  }
  int* argc() { return &argc_; }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
  int argc_ = 0;
};

class RowsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.aggregate_name.empty() || r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      times_[name].push_back(r.GetAdjustedRealTime());
      units_[name] = benchmark::GetTimeUnitString(r.time_unit);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        rates_[name].push_back(it->second.value);
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end())
        bytes_[name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
    std::fflush(stdout);
  }
  // Each repetition's real time per iteration, in the run's unit.
  [[nodiscard]] std::vector<double> Times(const std::string& run) const { return Of(times_, run); }
  // The unit of Times(run): "ns", "us", "ms" or "s".
  [[nodiscard]] std::string Unit(const std::string& run) const {
    auto it = units_.find(run);
    return it == units_.end() ? "" : it->second;
  }
  // Each repetition's items per second.
  [[nodiscard]] std::vector<double> Rates(const std::string& run) const { return Of(rates_, run); }
  // Each repetition's bytes per second.
  [[nodiscard]] std::vector<double> BytesPerSecond(const std::string& run) const { return Of(bytes_, run); }
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [name, v] : times_) out.push_back(name);
    return out;
  }

 private:
  using Samples = std::map<std::string, std::vector<double>>;
  static std::vector<double> Of(const Samples& m, const std::string& run) {
    auto it = m.find(run);
    return it == m.end() ? std::vector<double>{} : it->second;
  }
  Samples times_, rates_, bytes_;
  std::map<std::string, std::string> units_;
};

}  // namespace bench
