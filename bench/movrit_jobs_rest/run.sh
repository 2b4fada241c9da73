#!/usr/bin/env bash
# Installs wrk when missing, builds the bench and runs it.
exec "$(dirname "$0")/../common/run_with_wrk.sh" movrit_jobs_rest movrit_jobs_rest_bench "$@"
