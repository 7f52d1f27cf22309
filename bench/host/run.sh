#!/bin/sh
# PaxletHost against the echo host over the same pipes (bench_host).
. "$(dirname "$0")/../common.sh"
# Each benchmark starts its host once: a longer run keeps the start out of the
# per-request figure.
[ "${QUICK:-0}" = 1 ] || GBENCH_ARGS="$GBENCH_ARGS --benchmark_min_time=2"
gbench bench_host
report <<'PY'
import sys
from gbench import *
# UseRealTime benchmarks report under NAME/real_time.
r = {k.replace("/real_time", ""): v for k, v in load(sys.argv[1] + "/bench_host.json").items()}
def cpu(name):
    # The client thread's CPU per request plus the child's.
    client, child = seconds(r, name, "cpu_time"), counter(r, name, "child_cpu")
    return client + child if client is not None and child is not None else None
rows = [("GetLastErrorDesc (44 bytes)", "BM_Host_Small", "BM_Echo_Small"),
        ("GetLastErrorDesc, tracing on (to /dev/null)", "BM_Host_Small_TracingToDevNull", "BM_Echo_Small"),
        ("GetSignCertInfo carrying a 1 MiB parameter", "BM_Host_1MiB", "BM_Echo_1MiB")]
table(("Request", "PaxletHost wall", "Echo host wall", "PaxletHost CPU", "Echo host CPU",
       "Ratio (echo CPU / host CPU)"),
      [(label, fmt_time(seconds(r, h)), fmt_time(seconds(r, e)), fmt_time(cpu(h)), fmt_time(cpu(e)),
        "%.2f" % ratio(cpu(e), cpu(h))) for label, h, e in rows])
print("CPU per request: the client thread's plus the child process's (all its threads), medians of the "
      "repetitions.\n")
small = ratio(cpu("BM_Echo_Small"), cpu("BM_Host_Small"))
goal("host-round-trip", small >= 0.8, "CPU ratio %.2f of the echo host's (limit >= 0.80)" % small)
PY
# Cold start: one GetLastErrorDesc and end of input, against a minimal
# OpenSSL program, in paired runs (its own table and GOAL line).
if [ "${QUICK:-0}" = 1 ]; then runs=20; else runs=200; fi
"$build/bench/bench_host_coldstart" --runs "$runs"
