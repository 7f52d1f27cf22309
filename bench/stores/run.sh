#!/bin/sh
# Selection from a "MY" store of 1,000 certificates (stores_bench).
. "$(dirname "$0")/../common.sh"
gbench stores_bench
report <<'PY'
import sys
from gbench import *
r = load(sys.argv[1] + "/stores_bench.json")
rows = [("`BM_SelectBySubjectAndSerial`", "open \"MY\", read every file, filter by subject, serial, key usage and RSA prefix; one match"),
        ("`BM_OpenAndReadStore`", "open \"MY\" and take a reference to every certificate")]
table(("Benchmark", "What runs", "Wall time", "CPU time"),
      [(b, what, fmt_time(seconds(r, b.strip("`"))), fmt_time(seconds(r, b.strip("`"), "cpu_time"))) for b, what in rows], left=2)
s = seconds(r, "BM_SelectBySubjectAndSerial") or 1e9
goal("store-selection", s < 0.05, "%s per selection (limit < 50 ms)" % fmt_time(s))
PY
