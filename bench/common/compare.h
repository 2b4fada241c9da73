// How the transfer benchmarks set our side against a peer's in one run: each side runs a few
// rounds, alternating, after a reset; the best time of each is printed with the ratio of our
// throughput over the peer's (1.0 = as fast).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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
inline void Compare(const std::string& name, const std::string& peer, int rounds, double bytes,
                    const std::function<void()>& reset, const std::function<void()>& ours,
                    const std::function<void()>& theirs) {
  double best_ours = 1e9, best_theirs = 1e9;
  for (int i = 0; i < rounds; i++) {
    reset();
    best_ours = std::min(best_ours, Seconds(ours));
    reset();
    best_theirs = std::min(best_theirs, Seconds(theirs));
  }
  std::printf("%-34s ours %8.3f s (%7.1f MiB/s)   %-7s %8.3f s (%7.1f MiB/s)   throughput ours/%s %.2f\n",
              name.c_str(), best_ours, bytes / best_ours / (1 << 20), peer.c_str(), best_theirs,
              bytes / best_theirs / (1 << 20), peer.c_str(), best_theirs / best_ours);
  std::fflush(stdout);
}

}  // namespace bench
