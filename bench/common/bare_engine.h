// The peer of the job benchmarks: the bare script engine on one kept thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"

namespace bench {

// Milliseconds of each of n runs of script by the bare engine on one kept thread, each handed
// over through a flag.
inline std::vector<double> BareEngineRunMs(const std::string& script, int n) {
  std::atomic<int> requested{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(scribbet::NewDiscard());
    int served = 0;
    while (!stop) {
      if (requested.load() == served) continue;
      auto st = engine.Run(base::Background(), "bench", "bench", script, std::chrono::nanoseconds(0));
      if (!st) std::fprintf(stderr, "peer: %s\n", st.error().message().c_str());
      done = ++served;
    }
  });
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    requested = i + 1;
    while (done.load() != i + 1) {
    }
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  runner.join();
  return out;
}

}  // namespace bench
