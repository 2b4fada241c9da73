#!/usr/bin/env bash
# Installs the peer and the load generator (Debian's nginx and wrk) when missing, builds the
# bench and runs it. nginx is installed without starting its system service: the bench runs
# its own nginx on a loopback port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
missing=()
for p in nginx-light wrk; do
  command -v "${p%-light}" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  guard=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    guard=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" || { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
  ((guard == 0)) || $sudo rm -f /usr/sbin/policy-rc.d
fi
build=${BUILD:-$root/build}
cmake --build "$build" -j "${JOBS:-4}" --target movrit_server_bench
# Says how the program ended when it failed: a shell tells nothing of a program that SIGPIPE ended.
status=0
"$build/bench/movrit_server/movrit_server_bench" "$@" || status=$?
if ((status > 128)); then
  echo "$(basename "$build/bench/movrit_server/movrit_server_bench") was killed by SIG$(kill -l $((status - 128)))" >&2
elif ((status != 0)); then
  echo "$(basename "$build/bench/movrit_server/movrit_server_bench") exited with status $status" >&2
fi
exit "$status"
