#!/bin/sh
# The virtual key's library through its function list (ukey_bench) beside
# the bare OpenSSL primitive in the same binary, and `openssl speed`.
. "$(dirname "$0")/../common.sh"
gbench ukey_bench
if [ "${QUICK:-0}" = 1 ]; then secs=1; else secs=3; fi
openssl speed -seconds $secs sm2 rsa2048 >"$work/speed.txt" 2>/dev/null
openssl speed -seconds $secs -bytes 1024 -evp sha256 >>"$work/speed.txt" 2>/dev/null
openssl speed -seconds $secs -bytes 1024 -evp sm3 >>"$work/speed.txt" 2>/dev/null
report <<'PY'
import sys
from gbench import *
r, speed = load(sys.argv[1] + "/ukey_bench.json"), openssl_speed(sys.argv[1] + "/speed.txt")
rows = [("SM2 sign (32-byte digest)", "Sm2Sign", "SM2 (CurveSM2)"), ("RSA-2048 sign (PKCS#1 v1.5)", "Rsa2048Sign", "rsa 2048 bits"),
        ("SHA-256 of 1 KiB", "Sha256_1KiB", "sha256"), ("SM3 of 1 KiB", "Sm3_1KiB", "sm3")]
out, worst = [], 0.0
for label, name, peer in rows:
    key, bare = rate(r, "BM_UKey_" + name), rate(r, "BM_Bare_" + name)
    other = speed.get(peer)
    if other and peer in ("sha256", "sm3"):
        other /= 1024  # bytes/s into hashes of 1 KiB per second
    worst = max(worst, ratio(bare, key))
    out.append((label, fmt_rate(key), fmt_rate(bare), fmt_rate(other), "%.2fx" % ratio(bare, key)))
out.append(("EnumContainer (8 records)", fmt_rate(rate(r, "BM_UKey_EnumContainer8")), "-", "-", "-"))
table(("Operation", "virtual key", "EVP same run", "`openssl speed`", "bare / key"), out)
goal("ukey-overhead", worst <= 2.0, "the key at worst %.2fx the bare primitive's time (limit <= 2.00x)" % worst)
PY
