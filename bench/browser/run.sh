#!/bin/sh
# Page -> extension -> host round trips in headless Chromium and Firefox,
# PaxletHost against the echo host behind the same extension (roundtrip.py).
. "$(dirname "$0")/../common.sh"
if [ "${QUICK:-0}" = 1 ]; then set -- --batches 2 --batch 50; else set -- --batches 10 --batch 200; fi
python3 "$bench_root/browser/roundtrip.py" "$build/out" "$build/bench/EchoHost" "$@" >"$work/roundtrip.txt"
tail -n 1 "$work/roundtrip.txt" >"$work/roundtrip.json"
report <<'PY'
import json, sys
from gbench import *
results = json.load(open(sys.argv[1] + "/roundtrip.json"))
rows = []
for kind, label in (("chromium", "Chromium"), ("firefox", "Firefox ESR")):
    if kind not in results:
        print("%s is not installed: left out.\n" % label)
        continue
    for name, host in (("PaxletHost", "PaxletHost"), ("echo", "echo host")):
        x = results[kind][name]
        rows.append((label, host, "%.2f ms" % x["p50_ms"], "%.1f ms" % x["p99_ms"], "{:,.0f}".format(x["per_second"])))
table(("Browser", "Host", "p50", "p99", "Round trips/s"), rows, left=2)
for kind in ("chromium", "firefox"):
    if kind in results:
        q = results[kind]["PaxletHost"]["p50_ms"] / results[kind]["echo"]["p50_ms"]
        print("%s: %d round trips a host." % (kind, results[kind]["PaxletHost"]["n"]))
        goal("browser-%s" % kind, q <= 1.2, "p50 %.2f times the echo host's (limit <= 1.20)" % q)
PY
