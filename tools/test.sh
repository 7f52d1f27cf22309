#!/usr/bin/env bash
# Installs what the tests need, builds everything, runs every test, runs
# them again in a sanitizer build, then builds the fuzz targets with clang
# under ASan/UBSan and replays their corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
paxlet_install_packages "${PAXLET_BUILD_PACKAGES[@]}" "${PAXLET_TEST_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAXLET_TESTS=ON -DPAXLET_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 -LE browser
# The browser suites start real browsers: once, in the normal build, one at a
# time.
ctest --test-dir build --output-on-failure --timeout 600 -L browser

# The same tests again under AddressSanitizer, UndefinedBehaviorSanitizer
# and the leak checker.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAXLET_SANITIZE=ON -DPAXLET_TESTS=ON -DPAXLET_BENCH=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE browser

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPAXLET_FUZZ=ON -DPAXLET_SANITIZE=ON -DPAXLET_TESTS=OFF -DPAXLET_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target fuzz_all
ctest --test-dir build-fuzz -L fuzz --output-on-failure
