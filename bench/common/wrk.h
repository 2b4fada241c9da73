// Load from wrk, for the web server benchmarks: finding a program, capturing a command's
// output, and one wrk run read back as requests per second, p99 latency and refused replies.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench/common/rows.h"

namespace bench {

// The path of an installed program, looked up in the usual system folders.
inline std::optional<std::string> FindProgram(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// The standard output of a shell command.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

struct WrkFigures {
  double rps = 0;
  double p99_ms = 0;
  long non2xx = 0;
};

// The figures of repeated wrk runs of one side, for its rows (bench/common/rows.h).
struct WrkSeries {
  std::vector<double> rps, p99_ms;
  void Add(const WrkFigures& f) {
    rps.push_back(f.rps);
    p99_ms.push_back(f.p99_ms);
  }
};

// The seconds of each wrk run: MOVRIT_BENCH_SECONDS, else full (1 under MOVRIT_BENCH_QUICK).
inline int WrkSeconds(int full) {
  const char* v = std::getenv("MOVRIT_BENCH_SECONDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : Sized(full, 1);
}

// One wrk report read back.
inline WrkFigures ParseWrk(const std::string& out) {
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    double v = std::stod(m[1]);
    f.p99_ms = m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
  }
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
    f.non2xx = std::stol(m[1]);
  if (f.rps == 0) std::cerr << "wrk output:\n" << out;
  return f;
}

// wrk -t4 -c64 for seconds against url, with one extra header when given.
inline WrkFigures Wrk(const std::string& wrk, const std::string& url, int seconds,
                      const std::string& header = {}) {
  return ParseWrk(Capture(fmt::format("{} -t4 -c64 -d{}s --latency {} {} 2>&1", wrk, seconds,
                                      header.empty() ? "" : "-H '" + header + "'", url)));
}

// The same with the requests made by a wrk Lua script (a POST with its body and headers).
inline WrkFigures WrkScript(const std::string& wrk, const std::string& url, int seconds, const std::string& lua) {
  return ParseWrk(Capture(fmt::format("{} -t4 -c64 -d{}s --latency -s {} {} 2>&1", wrk, seconds, lua, url)));
}

}  // namespace bench
