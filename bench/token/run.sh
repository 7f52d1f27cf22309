#!/bin/sh
# SignMsgPKCS7 through PaxletHost with certificates on a virtual USB key
# against key-file certificates, CPU time of the host process;
# bench_token prints the table and the goal lines itself.
. "$(dirname "$0")/../common.sh"
if [ "${QUICK:-0}" = 1 ]; then set -- --signatures 10 --rounds 1; else set -- --signatures 30 --rounds 3; fi
"$build/bench/bench_token" "$@" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
