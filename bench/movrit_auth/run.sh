#!/usr/bin/env bash
# Installs the load generator (Debian's wrk) when missing, builds the bench and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if ! command -v wrk >/dev/null 2>&1; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends wrk ||
    { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends wrk; }
fi
build=${BUILD:-$root/build}
cmake --build "$build" -j "${JOBS:-4}" --target movrit_auth_bench
exec "$build/bench/movrit_auth/movrit_auth_bench" "$@"
