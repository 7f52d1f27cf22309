#!/usr/bin/env bash
# Builds the Debian package from this working tree:
#
#   tools/package.sh [OUTPUT_DIR]     (default: build-deb/)
#
# The tracked files (with their uncommitted changes) are copied to a scratch
# folder and built there with dpkg-buildpackage, so the source tree gets no
# obj-*/ or debian/ build litter; the .deb, .buildinfo and .changes land in
# OUTPUT_DIR, and lintian checks the result.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
out=$(realpath -m "${1:-build-deb}")

# The package version is the project's: debian/changelog must agree.
project_version=$(sed -n 's/^project(Paxlet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$project_version" != "$package_version" ]; then
  echo "package.sh: CMakeLists.txt says $project_version, debian/changelog says $package_version" >&2
  exit 1
fi

# A fixed scratch folder: the same paths from one build to the next let the
# compiler cache (debian/rules uses ccache when installed) serve the rebuild.
work=${TMPDIR:-/tmp}/paxlet-package-$(id -u)
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/paxlet-$package_version"
# Tracked and new files as they are now; a file deleted but still in the
# index is skipped.
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null |
  tar -C "$work/paxlet-$package_version" -xf -

(cd "$work/paxlet-$package_version" &&
  dpkg-buildpackage -b -us -uc -j"$(nproc)" >"$work/build.log" 2>&1) || {
  tail -n 60 "$work/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed" >&2
  exit 1
}

mkdir -p "$out"
for f in "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes; do
  [ -e "$f" ] && cp "$f" "$out/"
done
deb=$(ls "$out"/paxlet_"$package_version"_*.deb)
echo "$deb"
# lintian fails the build on an error or a warning; those not fixed are explained in
# debian/paxlet.lintian-overrides.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$out"/paxlet_"$package_version"_*.changes
fi
