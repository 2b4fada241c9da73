// The rows of a benchmark's table, printed one way by every benchmark: each side's minimum,
// median and maximum over the repetitions, the ratio of the medians (ours over the peer's, in the
// row's own unit), the row's target and whether it is met. Each row also prints one
// machine-readable line that bench/summary.py collects into the table of a whole run:
//
//   bench-row<TAB>program<TAB>row<TAB>unit<TAB>ours<TAB>peer<TAB>peer's<TAB>figure<TAB>target<TAB>met
//
// with the medians, "-" for a missing peer, figure the ratio (or our median for a row without a
// peer), target like ">=0.8" or "-" and met "yes", "no" or "-", then
//
//   <TAB>ours min<TAB>ours max<TAB>peer's min<TAB>peer's max<TAB>figure min<TAB>figure max<TAB>size
//
// where the figure's minimum and maximum are those of the alternating pairs' ratios (of our own
// figures without a peer; "nan" when the sides' counts differ) and size is what the row ran at,
// as SetSize last named it ("10000 files of 4 KiB"; "-" when never named).
//
// MOVRIT_BENCH_REPS sets the repetitions (at least and by default 5); MOVRIT_BENCH_QUICK=1 asks
// every benchmark for its small sizes (Sized), so that a whole run takes minutes; a benchmark
// that asks RowWanted runs only the rows MOVRIT_BENCH_ROWS names.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/spread.h"

namespace bench {

// What a row's figure must reach.
struct Target {
  enum class Op { kNone, kAtLeast, kAtMost };
  Op op = Op::kNone;
  double value = 0;

  [[nodiscard]] bool Judged() const { return op != Op::kNone; }
  [[nodiscard]] bool Met(double figure) const {
    if (!std::isfinite(figure)) return false;
    switch (op) {
      case Op::kAtLeast:
        return figure >= value;
      case Op::kAtMost:
        return figure <= value;
      case Op::kNone:
        break;
    }
    return true;
  }
  [[nodiscard]] std::string Text() const {
    if (!Judged()) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%g", op == Op::kAtLeast ? ">=" : "<=", value);
    return buf;
  }
};

[[nodiscard]] inline Target AtLeast(double v) {
  return {Target::Op::kAtLeast, v};
}
[[nodiscard]] inline Target AtMost(double v) {
  return {Target::Op::kAtMost, v};
}

struct Row {
  std::string name;  // with peer, unique in its program, the same at every size: "CopyToVFS"
  std::string unit;  // of each side's figures: "s", "ms", "MiB/s", "/s"
  std::string peer;  // empty: the row is judged on our median alone
  Target target;
};

struct RowFigures {
  Spread ours;
  Spread peer;
  double figure = 0;  // ours.median / peer.median, or ours.median without a peer
  bool met = true;
  // The least and the greatest of the pairs' ratios ours[i] / peer[i] (of ours without a peer);
  // NAN when the sides' counts differ.
  double figure_min = NAN;
  double figure_max = NAN;
};

// The size the rows reported from now on ran at, as the program chose it ("10000 files of 4 KiB",
// "1024 MiB file", "wrk -c64 for 10 s"); each bench-row line carries it.
inline std::string& CurrentSize() {
  static std::string size;
  return size;
}
inline void SetSize(std::string size) {
  CurrentSize() = std::move(size);
}

// The repetitions of each row.
[[nodiscard]] inline int Repetitions() {
  const char* v = std::getenv("MOVRIT_BENCH_REPS");
  const int n = v ? std::atoi(v) : 0;
  return n > 5 ? n : 5;
}

// Whether the run asks for the row (or group of rows) named: MOVRIT_BENCH_ROWS, when set, lists
// the rows to run as comma-separated parts of their names ("logs synced,p99"); unset, every row.
[[nodiscard]] inline bool RowWanted(const std::string& name) {
  const char* v = std::getenv("MOVRIT_BENCH_ROWS");
  if (v == nullptr || *v == '\0') return true;
  const std::string list(v);
  for (size_t from = 0; from <= list.size();) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    const std::string part = list.substr(from, comma - from);
    if (!part.empty() && name.find(part) != std::string::npos) return true;
    from = comma + 1;
  }
  return false;
}

// Whether the run asks for small sizes.
[[nodiscard]] inline bool Quick() {
  const char* v = std::getenv("MOVRIT_BENCH_QUICK");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// full, or quick under MOVRIT_BENCH_QUICK.
template <typename T>
[[nodiscard]] T Sized(T full, T quick) {
  return Quick() ? quick : full;
}

[[nodiscard]] inline RowFigures Figures(const Row& row, const std::vector<double>& ours,
                                        const std::vector<double>& peer) {
  RowFigures f{SpreadOf(ours), SpreadOf(peer), 0, true};
  if (row.peer.empty()) {
    f.figure = f.ours.median;
    if (!ours.empty()) f.figure_min = f.ours.min, f.figure_max = f.ours.max;
  } else {
    f.figure = f.peer.median != 0 ? f.ours.median / f.peer.median : NAN;
    if (!ours.empty() && ours.size() == peer.size()) {
      std::vector<double> ratios;
      for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(peer[i] != 0 ? ours[i] / peer[i] : NAN);
      if (std::none_of(ratios.begin(), ratios.end(), [](double r) { return std::isnan(r); })) {
        const Spread r = SpreadOf(ratios);
        f.figure_min = r.min, f.figure_max = r.max;
      }
    }
  }
  if (ours.empty()) f.ours = {NAN, NAN, NAN};
  if (peer.empty()) f.peer = {NAN, NAN, NAN};
  if (ours.empty() || (!row.peer.empty() && peer.empty())) f.figure = NAN;
  f.met = row.target.Met(f.figure);
  return f;
}

// The machine-readable line of a row (no newline); tabs and newlines in names become spaces.
[[nodiscard]] inline std::string RowLine(const std::string& program, const Row& row, const RowFigures& f) {
  auto field = [](std::string s) {
    for (char& c : s)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s.empty() ? std::string("-") : s;
  };
  auto number = [](double v) {
    if (!std::isfinite(v)) return std::string("nan");
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return std::string(buf);
  };
  std::string line = "bench-row";
  for (const std::string& s :
       {field(program), field(row.name), field(row.unit), number(f.ours.median), field(row.peer),
        row.peer.empty() ? std::string("-") : number(f.peer.median), number(f.figure), row.target.Text(),
        std::string(row.target.Judged() ? (f.met ? "yes" : "no") : "-"), number(f.ours.min),
        number(f.ours.max), row.peer.empty() ? std::string("-") : number(f.peer.min),
        row.peer.empty() ? std::string("-") : number(f.peer.max), number(f.figure_min), number(f.figure_max),
        field(CurrentSize())})
    line += "\t" + s;
  return line;
}

// "12.3" with a precision that suits the figure's size.
[[nodiscard]] inline const char* FigureFormat(double v) {
  const double a = std::fabs(v);
  return a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 1 ? "%.2f" : "%.3g";
}

// Prints the row's human line and its machine line, flushed (the output may be a pipe).
inline RowFigures Report(const Row& row, const std::vector<double>& ours,
                         const std::vector<double>& peer = {}) {
  const RowFigures f = Figures(row, ours, peer);
  const std::string ours_text = SpreadText(f.ours, FigureFormat(f.ours.median));
  std::printf("%-36s ours %s %s", row.name.c_str(), ours_text.c_str(), row.unit.c_str());
  if (!row.peer.empty()) {
    const std::string peer_text = SpreadText(f.peer, FigureFormat(f.peer.median));
    std::printf("   %s %s %s   ours/%s %.3g", row.peer.c_str(), peer_text.c_str(), row.unit.c_str(),
                row.peer.c_str(), f.figure);
  }
  std::printf("   (min/median/max of %zu)", ours.size());
  if (row.target.Judged())
    std::printf("   target %s: %s", row.target.Text().c_str(), f.met ? "met" : "NOT MET");
  std::printf("\n%s\n", RowLine(program_invocation_short_name, row, f).c_str());
  std::fflush(stdout);
  return f;
}

// Runs our side and the peer's in Repetitions() alternating pairs (between runs before each
// side) and reports the row; each side returns the figure of one repetition.
inline RowFigures Pairs(const Row& row, const std::function<double()>& ours,
                        const std::function<double()>& peer, const std::function<void()>& between = {}) {
  std::vector<double> o, p;
  for (int i = 0, n = Repetitions(); i < n; ++i) {
    if (between) between();
    o.push_back(ours());
    if (!peer) continue;
    if (between) between();
    p.push_back(peer());
  }
  return Report(row, o, p);
}

}  // namespace bench
