#!/usr/bin/env bash
# Builds the fuzz targets with clang, writes their seed corpora with our own writers and runs
# each target for FUZZ_SECONDS (default 25) on its corpus, one worker each, side by side. Prints
# one line per target (executions per second, corpus size) and fails when any target finds
# something; the input that broke it is kept under $FUZZ_BUILD/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-25}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVRIT_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

# Reports name functions (and the leak suppressions match them) only with a symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

corpus=$build/corpus
mkdir -p "$corpus" "$build/artifacts" "$build/logs"
"$build/fuzz/movrit_fuzz_seeds" "$corpus"

# The targets run side by side, one worker each and each for the full FUZZ_SECONDS, at most
# JOBS at a time; their lines are printed in a fixed order once all have finished.
fuzz_one() {
  local bin=$1 name
  name=$(basename "$bin" _fuzz)
  mkdir -p "$corpus/$name"
  local dirs=("$corpus/$name")
  [[ -d fuzz/seeds/$name ]] && dirs+=("fuzz/seeds/$name")
  local log=$build/logs/$name.log status=ok
  "$bin" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" >"$log" 2>&1 || status=FAILED
  echo "$status" >"$build/logs/$name.status"
}
running=0
for bin in "$build"/fuzz/*_fuzz; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$bin" &
  running=$((running + 1))
done
wait

failed=()
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  log=$build/logs/$name.log
  status=$(cat "$build/logs/$name.status" 2>/dev/null || echo FAILED)
  [[ $status == ok ]] || failed+=("$name")
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  files=$(find "$corpus/$name" -type f | wc -l)
  bytes=$(du -sb "$corpus/$name" | cut -f1)
  printf 'fuzz %-16s %-6s %8s exec/s  corpus %5d files %9d bytes\n' "$name" "$status" "${execs:-?}" "$files" "$bytes"
  if [[ $status != ok ]]; then
    grep -E 'invariant broken|ERROR: |SUMMARY: |runtime error' "$log" | head -20 || true
    echo "  full log: $log"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s without findings"
