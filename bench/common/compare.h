// How the transfer benchmarks set our side against a peer's in one run: Repetitions()
// alternating pairs, each side after a reset, printed as a row (bench/common/rows.h) of
// throughput in MiB/s, so the ratio is our throughput over the peer's (1.0 = as fast).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench/common/rows.h"
#include "bench/common/timing.h"

namespace bench {

// A step that did not succeed ends the benchmark.
inline void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

// peer names the peer's column and the ratio ("rclone": "... rclone ... ours/rclone").
inline void Compare(const std::string& name, const std::string& peer, double bytes,
                    const std::function<void()>& reset, const std::function<void()>& ours,
                    const std::function<void()>& theirs, Target target = {}) {
  const double mib = bytes / (1 << 20);
  (void)Pairs(
      {name, "MiB/s", peer, target}, [&] { return mib / Seconds(ours); },
      [&] { return mib / Seconds(theirs); }, reset);
}

}  // namespace bench
