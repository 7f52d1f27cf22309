#!/bin/sh
# SymEncryptFile / SymDecryptFile against `openssl enc` on one random file in
# the same run, taking turns (wall time, peak memory), then bench_crypto's
# message rates.
. "$(dirname "$0")/../common.sh"
random_file
sm4k=0123456789abcdeffedcba9876543210 sm4iv=00112233445566778899aabbccddeeff
desk=0123456789abcdeffedcba9876543210fe01fe01fe01fe01 desiv=a1a2a3a4a5a6a7a8
for alg in SM4 3DES; do
  if [ $alg = SM4 ]; then k=$sm4k iv=$sm4iv cipher=sm4-cbc; else k=$desk iv=$desiv cipher=des-ede3-cbc; fi
  for round in $(seq "$ROUNDS"); do
    rm -f "$work"/*.enc "$work"/*.dec
    timed "$alg encrypt ours" "$build/bench/bench_crypto_file" enc $alg "$iv$k" "$work/src.bin" "$work/ours.enc"
    timed "$alg encrypt openssl" openssl enc -$cipher -K $k -iv $iv -in "$work/src.bin" -out "$work/ossl.enc"
    cmp -s "$work/ours.enc" "$work/ossl.enc" || { echo "$alg: our ciphertext differs from openssl's" >&2; exit 1; }
    timed "$alg decrypt openssl" openssl enc -d -$cipher -K $k -iv $iv -in "$work/ours.enc" -out "$work/ossl.dec"
    timed "$alg decrypt ours" "$build/bench/bench_crypto_file" dec $alg "$iv$k" "$work/ours.enc" "$work/ours.dec"
    cmp -s "$work/ours.dec" "$work/src.bin" || { echo "$alg: round trip differs" >&2; exit 1; }
  done
  rm -f "$work"/*.enc "$work"/*.dec
done
gbench bench_crypto
report "$SIZE_MIB" "$ROUNDS" <<'PY'
import sys
from gbench import *
work, mib = sys.argv[1], int(sys.argv[2])
t = timed(work)
rows, worst, peak = [], 9.0, 0.0
for alg in ("SM4", "3DES"):
    for op in ("encrypt", "decrypt"):
        (s, m), (o, _) = t["%s %s ours" % (alg, op)], t["%s %s openssl" % (alg, op)]
        worst, peak = min(worst, ratio(o, s)), max(peak, m)
        rows.append(("%s-CBC %s" % (alg, op), "%.2f s, %.1f MiB/s" % (s, mib / s), "%.2f s, %.1f MiB/s" % (o, mib / o),
                     "%.2f" % ratio(o, s), "%.1f MiB" % m))
turns = "one turn" if sys.argv[3] == "1" else "the median of %s turns" % sys.argv[3]
print("%d MiB file, %s each; outputs byte-identical with OpenSSL's in both "
      "directions.\n" % (mib, turns))
table(("Operation", "Ours", "openssl enc", "Ratio", "Our peak memory"), rows)
r = load(work + "/bench_crypto.json")
table(("Operation (`bench_crypto`)", "Rate"),
      [("SM2 envelope of a 1 KiB message (`EncryptDataToDerCMSEnvelope`)", fmt_rate(rate(r, "BM_SM2Envelope1KiB"))),
       ("`SymEncryptMessage` 1 KiB, SM4", fmt_rate(rate(r, "BM_SymEncryptMessage1KiB/SM4"))),
       ("`SymEncryptMessage` 1 KiB, 3DES", fmt_rate(rate(r, "BM_SymEncryptMessage1KiB/3DES")))])
goal("sym-file-rate", worst >= 0.9, "worst ratio %.2f of openssl enc (limit >= 0.90)" % worst)
goal("sym-file-memory", peak < 32, "peak %.1f MiB (limit < 32 MiB)" % peak)
PY
