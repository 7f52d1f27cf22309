#!/bin/sh
# SignFilePKCS7Detached / VerifyFileSignaturePKCS7Detached (RSA SHA-256 and
# SM2) against `openssl dgst -sha256` / `-sm3` on the same file in the same
# run: seconds, MiB/s, the share of OpenSSL's hashing rate and peak
# resident memory; then message signatures per second against `openssl speed`.
#   bench/signing/SignFileBench.sh BUILD_DIR [SIZE_MIB]   (default 1024)
set -eu
build=${1:?build directory}
mib=${2:-1024}
runner=$build/bench/bench_signing_file
work=$(mktemp -d "${TMPDIR:-/tmp}/signbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((mib * 1048576))" /dev/urandom > "$work/src.bin"
cat "$work/src.bin" > /dev/null  # into the page cache for every contender

# time_of COMMAND...: "seconds peakKiB" (wall time of the whole process).
time_of() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > "$work/out"
  cat "$work/time"
}
report() {  # LABEL SECONDS PEAK_KIB BASE_SECONDS
  awk -v l="$1" -v s="$2" -v m="$3" -v b="$4" -v n="$mib" 'BEGIN {
    printf "%-34s %7.2f s %8.1f MiB/s  %5.2f of openssl  peak %6.1f MiB\n", l, s, n / s, b / s, m / 1024 }'
}

for alg in rsa sm2; do
  if [ $alg = rsa ]; then dgst=-sha256; else dgst=-sm3; fi
  set -- $(time_of openssl dgst $dgst "$work/src.bin")
  base=$1
  report "openssl dgst $dgst" "$1" "$2" "$base"
  for op in sign verify; do
    set -- $(time_of "$runner" $op $alg "$work/src.bin")
    peak=$2
    report "$op $alg (agent, in-process time)" "$(cat "$work/out")" "$peak" "$base"
  done
done

echo
"$build/bench/bench_signing" --benchmark_min_time=1 2>/dev/null | grep BM_
openssl speed -seconds 3 rsa2048 2>/dev/null | tail -2
openssl speed -seconds 3 sm2 2>/dev/null | tail -3
