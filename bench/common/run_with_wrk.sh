#!/usr/bin/env bash
# Installs the load generator (Debian's wrk) when missing, builds the benchmark of the folder
# given and runs it: run_with_wrk.sh <bench folder> <target> [args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
folder=$1 target=$2
shift 2
if ! command -v wrk >/dev/null 2>&1; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends wrk ||
    { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends wrk; }
fi
build=${BUILD:-$root/build}
cmake --build "$build" -j "${JOBS:-4}" --target "$target"
# Says how the program ended when it failed: a shell tells nothing of a program that SIGPIPE ended.
status=0
"$build/bench/$folder/$target" "$@" || status=$?
if ((status > 128)); then
  echo "$(basename "$build/bench/$folder/$target") was killed by SIG$(kill -l $((status - 128)))" >&2
elif ((status != 0)); then
  echo "$(basename "$build/bench/$folder/$target") exited with status $status" >&2
fi
exit "$status"
