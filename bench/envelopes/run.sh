#!/bin/sh
# Envelopes through the agent against OpenSSL doing the same work, in one
# process; bench_envelopes prints the table and the goal lines itself.
. "$(dirname "$0")/../common.sh"
if [ "${QUICK:-0}" = 1 ]; then set -- --benchmark_min_time=0.05 --benchmark_repetitions=1
else set -- --benchmark_min_time=0.5 --benchmark_repetitions=5; fi
"$build/bench/bench_envelopes" --benchmark_color=false "$@" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
