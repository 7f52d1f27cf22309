#!/usr/bin/env bash
# Installs what the tests need, builds everything, runs every test, runs
# them again in a sanitizer build, runs the multi-thread tests under
# ThreadSanitizer, then builds the fuzz targets with clang under ASan/UBSan
# and replays their corpora. The slow suites (real browsers, the Debian
# package) run once, in the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
paxlet_install_packages "${PAXLET_BUILD_PACKAGES[@]}" "${PAXLET_TEST_PACKAGES[@]}"
paxlet_install_node

# The code keeps the style of .clang-format: a file that would change fails here.
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAXLET_TESTS=ON -DPAXLET_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 -LE 'browser|package'
# Real browsers, one at a time.
ctest --test-dir build --output-on-failure --timeout 600 -L browser
# Builds the Debian package, installs, uses and purges it (needs root and
# dpkg-buildpackage, else it skips).
ctest --test-dir build --output-on-failure -L package

# The same tests again under AddressSanitizer, UndefinedBehaviorSanitizer
# and the leak checker.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAXLET_SANITIZE=ON -DPAXLET_TESTS=ON -DPAXLET_BENCH=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE 'browser|package'

# The multi-thread tests of the PKCS#11 module and the virtual key under
# ThreadSanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAXLET_SANITIZE=thread -DPAXLET_TESTS=ON -DPAXLET_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target p11_frame_test ukey_tests skf_tests
ctest --test-dir build-tsan --output-on-failure --timeout 900 -R 'P11Frame\.ManyThreads|ukeyContract\.ThreadsShare|SkfHostile\.ClosesRaceCallsOnChildren'

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPAXLET_FUZZ=ON -DPAXLET_SANITIZE=ON -DPAXLET_TESTS=OFF -DPAXLET_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target fuzz_all
ctest --test-dir build-fuzz -L fuzz --output-on-failure
