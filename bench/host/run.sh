#!/bin/sh
# PaxletHost's cold start against the minimal program: prints the markdown
# table and the GOAL line. Extra arguments go to the benchmark (--runs N,
# --host PATH of another build to compare in the same run).
#   bench/host/run.sh BUILD_DIR [--runs N] [--host PATH]...
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [--runs N] [--host PATH]..." >&2; exit 2; }
build=$1
shift
cmake --build "$build" --target bench_host_coldstart >/dev/null
exec "$build/bench/bench_host_coldstart" "$@"
