#!/usr/bin/env bash
# Installs the Debian packages listed in deps/packages.txt that are not installed yet.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed 's/\s*$//' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# The npm packages of the loopback test servers (deps/test-servers) and of the documentation
# checks (docs/check), each pinned by its package-lock.json.
install_npm_folder() {
  local dir="$1"
  # Done already when the lock file installed last is the one in the tree.
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.movrit-installed-lock.json"; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    $sudo apt-get install -y --no-install-recommends npm
  fi
  echo "installing the npm packages of $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$dir/node_modules/.movrit-installed-lock.json"
}
install_test_servers() {
  install_npm_folder "$here/test-servers"
  install_npm_folder "$here/../docs/check"
}
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if ((${#missing[@]} == 0)); then
  install_test_servers
  exit 0
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet; refresh them once if an install fails for that reason.
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
install_test_servers
