#!/bin/bash
# Runs the virtual key benchmark and `openssl speed` for the same primitives
# in one go and prints operations per second side by side, with the ratio of
# the bare primitive to the key (the goal: no more than 2x).
# Usage: bench/ukey/compare_openssl_speed.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
bench=$build/bench/ukey_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target ukey_bench)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

PAXLET_OUT_DIR=$build/out "$bench" --benchmark_min_time=1 --benchmark_format=json >"$tmp/bench.json" 2>/dev/null
openssl speed -seconds 3 sm2 rsa2048 >"$tmp/asym.txt" 2>/dev/null
openssl speed -seconds 3 -bytes 1024 -evp sha256 >"$tmp/sha256.txt" 2>/dev/null
openssl speed -seconds 3 -bytes 1024 -evp sm3 >"$tmp/sm3.txt" 2>/dev/null

python3 - "$tmp" <<'PY'
import json, re, sys
tmp = sys.argv[1]
def ops(name):  # per second, from the JSON (time per iteration)
    b = [x for x in json.load(open(f"{tmp}/bench.json"))["benchmarks"] if x["name"] == name][0]
    scale = {"ns": 1e9, "us": 1e6, "ms": 1e3}[b["time_unit"]]
    return scale / b["real_time"]
asym = open(f"{tmp}/asym.txt").read()
sm2 = float(re.search(r"SM2 \(CurveSM2\)\s+\S+s\s+\S+s\s+([\d.]+)", asym).group(1))
rsa = float(re.search(r"rsa 2048 bits\s+\S+s\s+\S+s\s+([\d.]+)", asym).group(1))
def hashrate(path, name):  # openssl reports thousands of bytes per second
    line = [l for l in open(path) if l.startswith(name)][-1]
    return float(line.split()[-1].rstrip("k")) * 1000 / 1024
rows = [
    ("SM2 sign (32-byte digest)", ops("BM_UKey_Sm2Sign"), ops("BM_Bare_Sm2Sign"), sm2),
    ("RSA-2048 sign (PKCS#1 v1.5)", ops("BM_UKey_Rsa2048Sign"), ops("BM_Bare_Rsa2048Sign"), rsa),
    ("SHA-256 of 1 KiB", ops("BM_UKey_Sha256_1KiB"), ops("BM_Bare_Sha256_1KiB"), hashrate(f"{tmp}/sha256.txt", "sha256")),
    ("SM3 of 1 KiB", ops("BM_UKey_Sm3_1KiB"), ops("BM_Bare_Sm3_1KiB"), hashrate(f"{tmp}/sm3.txt", "sm3")),
]
print(f"{'operation':30} {'virtual key/s':>14} {'EVP same run/s':>15} {'openssl speed/s':>16} {'speed/key':>10}")
for name, key, bare, speed in rows:
    print(f"{name:30} {key:14.0f} {bare:15.0f} {speed:16.0f} {speed / key:9.2f}x")
print(f"{'EnumContainer (8 records)':30} {ops('BM_UKey_EnumContainer8'):14.0f} {'-':>15} {'-':>16} {'-':>10}")
PY
