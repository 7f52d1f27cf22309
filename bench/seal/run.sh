#!/bin/sh
# One seal request: the kernel cycle against SoftHSM2 and "GetSealImage"
# through PaxletHost over a virtual key (bench_seal).
. "$(dirname "$0")/../common.sh"
gbench bench_seal
report <<'PY'
import sys
from gbench import *
r = load(sys.argv[1] + "/bench_seal.json")
rows = [("`BM_SealCycleSoftHsm/102400`", "load, log in, enumerate, parse, Base64, unload against SoftHSM2, 100 KiB PNG"),
        ("`BM_GetSealImageHostVirtualKey/65000`", "\"GetSealImage\" through PaxletHost over a virtual key, 65,000-byte PNG"),
        ("`BM_GetSealImageHostVirtualKey/1000`", "the same with a 1,000-byte picture"),
        ("`BM_ParseSealData`", "parsing a GIF-form record with a 100 KiB picture and GBK texts")]
table(("Benchmark", "What runs", "Median wall time", "CPU time"),
      [(b, what, fmt_time(seconds(r, b.strip("`"))), fmt_time(seconds(r, b.strip("`"), "cpu_time"))) for b, what in rows], left=2)
worst = max(seconds(r, n) or 1e9 for n in ("BM_SealCycleSoftHsm/102400", "BM_GetSealImageHostVirtualKey/65000"))
goal("seal-image", worst < 0.05, "slowest request %s (limit < 50 ms)" % fmt_time(worst))
PY
