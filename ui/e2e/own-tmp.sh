#!/bin/sh
# Runs a command with a temporary folder of its own as TMPDIR, and removes that folder after.
# The browser leaves its profile's lock folder (org.chromium.Chromium.*) in TMPDIR when it is
# ended rather than closed, so the console's browser tests keep it out of the system's one.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/movrit-ui-XXXXXX") || exit 1
TMPDIR=$dir "$@"
rc=$?
rm -rf "$dir"
exit $rc
