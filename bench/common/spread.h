// The spread of a row's repeated measurements: the minimum, median and maximum, so that a figure
// from a shared machine shows how far it moved from run to run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

// "min/median/max" with each figure in printf's fmt (one conversion).
inline std::string SpreadText(const Spread& s, const char* fmt) {
  char buf[128];
  std::string out;
  for (double x : {s.min, s.median, s.max}) {
    std::snprintf(buf, sizeof buf, fmt, x);
    out += (out.empty() ? "" : "/") + std::string(buf);
  }
  return out;
}

}  // namespace bench
