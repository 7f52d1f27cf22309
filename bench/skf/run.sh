#!/bin/sh
# libMovraSKF.so over a virtual key beside the same primitive in OpenSSL
# (skf_bench). Rates per CPU second: under load the wall time is mostly
# waiting for a core.
. "$(dirname "$0")/../common.sh"
gbench skf_bench
report <<'PY'
import sys
from gbench import *
r = load(sys.argv[1] + "/skf_bench.json")
rows = [("SKF_ECCSignData, SM2 over a 32-byte digest vs `EVP_PKEY_sign`", "BM_SKF_ECCSignData", "BM_OpenSSL_SM2SignDigest"),
        ("SKF_Digest, SM3(Z ‖ M) over 1 KiB vs Z and SM3 with `EVP_Digest`", "BM_SKF_Digest1KiB", "BM_OpenSSL_SM3WithZ1KiB"),
        ("SKF_Encrypt of 1 MiB in 20 KiB calls, SM4-CBC vs `EVP_EncryptUpdate`", "BM_SKF_EncryptSM4_1MiB", "BM_OpenSSL_SM4CBC_1MiB")]
table(("Operation", "MovraSKF (wall / CPU)", "OpenSSL (wall / CPU)", "Rate, MovraSKF / OpenSSL (CPU)"),
      [(label, fmt_time(seconds(r, s)) + " / " + fmt_time(seconds(r, s, "cpu_time")),
        fmt_time(seconds(r, o)) + " / " + fmt_time(seconds(r, o, "cpu_time")),
        "%.2f" % ratio(seconds(r, o, "cpu_time"), seconds(r, s, "cpu_time"))) for label, s, o in rows])
PY
