#!/usr/bin/env bash
# Installs what it needs, builds, and shows the product working in a
# throw-away profile: each step of tools/demo/ in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
paxlet_install_packages "${PAXLET_BUILD_PACKAGES[@]}" openssl softhsm2 opensc xxd chromium

# A folder of its own: the tests' build in build/ keeps its settings.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAXLET_TESTS=OFF -DPAXLET_BENCH=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" >/dev/null
out="$PWD/build-demo/out"

profile=$(mktemp -d /tmp/paxlet-demo-XXXXXX)
trap 'rm -rf "$profile"' EXIT
export PAXLET_HOME="$profile/home"
export PAXLET_UKEY_DIR="$PAXLET_HOME/ukeys"
mkdir -p "$PAXLET_UKEY_DIR"
echo "Throw-away profile: $PAXLET_HOME"

for step in host ukey certificates selection signing encryption envelopes pkcs11 seal browser; do
  script="tools/demo/$step.sh"
  [ -f "$script" ] || continue
  echo
  echo "=== $step ==="
  bash "$script" "$out"
done
