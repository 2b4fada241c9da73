#!/usr/bin/env bash
# Brings the web console's npm packages and its built files (ui/dist) up to date.
#   build.sh deps NPM_CACHE   npm ci, when package-lock.json differs from the one installed last
#   build.sh dist             the type check (sources and tests) and the Vite build, when they
#                             differ from the ones built last; a type error fails the build
# Both touch their stamp when there is nothing to do, so that the build tool sees them done.
# Build folders share ui/node_modules and ui/dist; a lock keeps two builds from writing them at once.
set -euo pipefail
ui=$(cd "$(dirname "$0")" && pwd)
cd "$ui"
exec 9>"$ui/.build.lock"
flock 9

installed=node_modules/.movrit-installed-lock.json
built=node_modules/.movrit-dist-sources

sources_hash() {
  find src public tests e2e -type f -print0 | sort -z | xargs -0 sha256sum
  sha256sum index.html vite.config.js tsconfig.json package-lock.json
}

case "${1:-}" in
deps)
  if cmp -s package-lock.json "$installed"; then
    touch "$installed"
    exit 0
  fi
  echo "installing the web console's npm packages"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error --cache "${2:?npm cache folder}"
  cp package-lock.json "$installed"
  ;;
dist)
  hash=$(sources_hash | sha256sum | cut -d' ' -f1)
  if [[ -f dist/index.html && -f "$built" && "$(cat "$built")" == "$hash" ]]; then
    touch "$built"
    exit 0
  fi
  echo "building the web console"
  node_modules/.bin/vue-tsc --noEmit -p tsconfig.json
  node_modules/.bin/vite build --logLevel warn
  echo "$hash" >"$built"
  ;;
*)
  echo "usage: build.sh deps NPM_CACHE | dist" >&2
  exit 2
  ;;
esac
