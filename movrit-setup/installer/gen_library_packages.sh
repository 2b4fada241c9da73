#!/bin/sh
# Writes the table of the shared libraries a program links and the Debian packages that carry
# them (library_packages.cpp), for the installer to name what a machine is missing.
# Usage: gen_library_packages.sh PROGRAM OUTPUT
set -eu
program=$1
out=$2
tmp=$out.tmp
{
  echo '// Written by gen_library_packages.sh from the service program the installer carries.'
  echo '#include "movrit-setup/installer/payload.h"'
  echo 'namespace movrit_setup::installer {'
  echo 'namespace { const LibraryPackage kLibraries[] = {'
  ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' | while read -r lib path; do
    real=$(readlink -f "$path")
    pkg=$( (dpkg -S "$real" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true) | head -n 1 | cut -d: -f1)
    [ -n "$pkg" ] && echo "    {\"$lib\", \"$pkg\"},"
  done
  echo '    {nullptr, nullptr}};'
  echo '}  // namespace'
  echo 'std::span<const LibraryPackage> LibraryPackages() { return {kLibraries, std::size(kLibraries) - 1}; }'
  echo '}  // namespace movrit_setup::installer'
} > "$tmp"
mv "$tmp" "$out"
