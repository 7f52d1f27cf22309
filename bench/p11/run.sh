#!/bin/sh
# The PKCS#11 module's goals: sessions and object searches against SoftHSM2,
# RSA-2048 and SM2 signatures against OpenSSL's own in the same process,
# measured side by side. Prints a markdown table and one "GOAL ..." line each.
#   bench/p11/run.sh BUILD_DIR
# BUILD_DIR is a build folder configured with -DPAXLET_BENCH=ON in which
# the p11_bench target was built (cmake --build BUILD_DIR --target p11_bench).
set -eu
build=${1:?usage: bench/p11/run.sh BUILD_DIR}
bench=$build/bench/p11_bench
if [ ! -x "$bench" ]; then
  echo "p11 benchmark: $bench missing; build it with: cmake --build $build --target p11_bench" >&2
  exit 1
fi
exec "$bench" --goals_only
