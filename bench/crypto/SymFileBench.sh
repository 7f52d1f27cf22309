#!/bin/sh
# SymEncryptFile / SymDecryptFile against `openssl enc` on the same file in
# the same run: wall time, MiB/s and peak resident memory of each.
#   bench/crypto/SymFileBench.sh BUILD_DIR [SIZE_MIB]   (default 1024)
set -eu
build=${1:?build directory}
mib=${2:-1024}
runner=$build/bench/bench_crypto_file
work=$(mktemp -d "${TMPDIR:-/tmp}/symbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((mib * 1048576))" /dev/urandom > "$work/src.bin"

sm4=00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210
des=a1a2a3a4a5a6a7a80123456789abcdeffedcba9876543210fe01fe01fe01fe01

# measure LABEL COMMAND...: prints seconds, MiB/s and peak RSS in KiB.
measure() {
  label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null
  set -- $(cat "$work/time")
  awk -v l="$label" -v s="$1" -v m="$2" -v n="$mib" \
    'BEGIN { printf "%-28s %7.2f s %8.1f MiB/s  peak %6.1f MiB\n", l, s, (s > 0 ? n / s : 0), m / 1024 }'
}

for alg in SM4 3DES; do
  if [ "$alg" = SM4 ]; then key=$sm4; cipher=sm4-cbc; k=$(echo "$key" | cut -c33-64); iv=$(echo "$key" | cut -c1-32)
  else key=$des; cipher=des-ede3-cbc; k=$(echo "$key" | cut -c17-64); iv=$(echo "$key" | cut -c1-16); fi
  rm -f "$work/ours.enc" "$work/ours.dec" "$work/ossl.enc" "$work/ossl.dec"
  measure "SymEncryptFile $alg" "$runner" enc "$alg" "$key" "$work/src.bin" "$work/ours.enc"
  measure "openssl enc -$cipher" openssl enc -"$cipher" -K "$k" -iv "$iv" -in "$work/src.bin" -out "$work/ossl.enc"
  cmp -s "$work/ours.enc" "$work/ossl.enc" && echo "  outputs identical" || echo "  OUTPUTS DIFFER"
  measure "SymDecryptFile $alg" "$runner" dec "$alg" "$key" "$work/ours.enc" "$work/ours.dec"
  measure "openssl enc -d -$cipher" openssl enc -d -"$cipher" -K "$k" -iv "$iv" -in "$work/ours.enc" -out "$work/ossl.dec"
  cmp -s "$work/ours.dec" "$work/src.bin" && echo "  round trip identical" || echo "  ROUND TRIP DIFFERS"
done
