#!/bin/sh
# SignFilePKCS7Detached / VerifyFileSignaturePKCS7Detached against
# `openssl dgst` on one random file in the same run (bench_signing_file
# times the operation inside the process), then message signatures per
# second (bench_signing) against `openssl speed`.
. "$(dirname "$0")/../common.sh"
random_file
for round in $(seq "$ROUNDS"); do
  for alg in rsa sm2; do
    if [ $alg = rsa ]; then dgst=-sha256; else dgst=-sm3; fi
    timed "$alg openssl" openssl dgst $dgst "$work/src.bin"
    for op in sign verify; do
      timed "$alg $op" "$build/bench/bench_signing_file" $op $alg "$work/src.bin"
      cat "$work/out" >>"$work/$alg-$op.seconds"
    done
  done
done
gbench bench_signing
if [ "${QUICK:-0}" = 1 ]; then secs=1; else secs=3; fi
openssl speed -seconds $secs rsa2048 sm2 >"$work/speed.txt" 2>/dev/null
report "$SIZE_MIB" "$ROUNDS" <<'PY'
import statistics, sys
from gbench import *
work, mib = sys.argv[1], int(sys.argv[2])
t = timed(work)
rows, worst, peak = [], 9.0, 0.0
for alg, name, dgst in (("rsa", "RSA SHA-256", "-sha256"), ("sm2", "SM2", "-sm3")):
    base = t[alg + " openssl"][0]
    for op in ("sign", "verify"):
        s = statistics.median(float(x) for x in open("%s/%s-%s.seconds" % (work, alg, op)).read().split())
        m = t["%s %s" % (alg, op)][1]
        worst, peak = min(worst, ratio(base, s)), max(peak, m)
        rows.append(("%s %s" % (name, op), "%.2f s, %.1f MiB/s" % (s, mib / s),
                     "%.2f s, %.1f MiB/s (`openssl dgst %s`)" % (base, mib / base, dgst), "%.2f" % ratio(base, s),
                     "%.1f MiB" % m))
turns = "one turn" if sys.argv[3] == "1" else "the median of %s turns" % sys.argv[3]
print("%d MiB file, %s each.\n" % (mib, turns))
table(("Operation", "Ours", "openssl dgst", "Ratio", "Our peak memory"), rows)
r, speed = load(work + "/bench_signing.json"), openssl_speed(work + "/speed.txt")
# Rates per CPU second of the benchmark thread; `openssl speed` divides by
# its CPU user time too.
cpu = lambda name: rate(r, name, "cpu_time")
table(("Operation (64-character text)", "Through the agent", "openssl speed", "CMS_verify, same process", "Ratio"),
      [("RSA-2048 sign (`SignMsgPKCS7`, SHA-256)", fmt_rate(cpu("BM_SignMsg/0")), fmt_rate(speed.get("rsa 2048 bits")),
        "", "%.2f" % ratio(cpu("BM_SignMsg/0"), speed.get("rsa 2048 bits"))),
       ("SM2 sign", fmt_rate(cpu("BM_SignMsg/1")), fmt_rate(speed.get("SM2 (CurveSM2)")), "",
        "%.2f" % ratio(cpu("BM_SignMsg/1"), speed.get("SM2 (CurveSM2)"))),
       ("RSA-2048 verify (`VerifyMsgSignaturePKCS7Detached`)", fmt_rate(cpu("BM_VerifyMsg/0")),
        fmt_rate(speed.get("rsa 2048 bits verify")), fmt_rate(cpu("BM_OpensslCmsVerify")),
        "%.2f" % ratio(cpu("BM_VerifyMsg/0"), cpu("BM_OpensslCmsVerify"))),
       ("SM2 verify", fmt_rate(cpu("BM_VerifyMsg/1")), fmt_rate(speed.get("SM2 (CurveSM2) verify")), "", "")])
print("Rates per CPU second; the ratio is the agent's rate over `openssl speed` for signing and over "
      "`CMS_verify` (DER decoded, signer certificate from the message, no chain) for verification.\n")
sm2 = ratio(cpu("BM_SignMsg/1"), speed.get("SM2 (CurveSM2)"))
verify = ratio(cpu("BM_VerifyMsg/0"), cpu("BM_OpensslCmsVerify"))
goal("sign-msg-sm2", sm2 >= 0.9, "ratio %.2f of `openssl speed sm2` (limit >= 0.90)" % sm2)
goal("verify-msg-rsa", verify >= 0.8, "ratio %.2f of OpenSSL's CMS_verify (limit >= 0.80)" % verify)
goal("sign-file-rate", worst >= 0.9, "worst ratio %.2f of openssl dgst (limit >= 0.90)" % worst)
goal("sign-file-memory", peak < 32, "peak %.1f MiB (limit < 32 MiB)" % peak)
PY
