#!/usr/bin/env bash
# Builds the Debian package from this working tree:
#
#   tools/package.sh [--version V] [--keep] [--reuse] [OUTPUT_DIR]   (default: build-deb/)
#
# The tracked files (with their uncommitted changes) are copied to a scratch
# folder and built there with dpkg-buildpackage, so the source tree gets no
# obj-*/ or debian/ build litter; the .deb, .buildinfo and .changes land in
# OUTPUT_DIR, and lintian checks the result.
#
# --version V   builds the package as version V (a later release, as the
#               upgrade test needs): the copy's project version and
#               changelog say V.
# --keep        leaves the scratch folder with its build tree in place.
# --reuse       builds in the tree --keep left, so only what changed is
#               built again.
#
# The extension is signed with the key PAXLET_EXTENSION_KEY names (a path),
# else with the development key (see docs/install.md).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
version="" keep=0 reuse=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --reuse) reuse=1; keep=1; shift ;;
    -*) echo "package.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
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
# The folder keeps the first build's name, so a rebuild with --version
# compiles with the same paths (and the compiler cache serves it).
tree=$work/paxlet-$package_version
if [ "$reuse" -eq 1 ] && [ -d "$tree" ]; then
  # The build tree stays; debhelper's records of the steps done go, so every
  # step runs again (and finds its work mostly done).
  rm -rf "$tree/debian/paxlet" "$tree/debian/.debhelper" "$tree/debian/debhelper-build-stamp" \
    "$tree"/debian/*.debhelper.log "$tree"/debian/*.substvars "$tree/debian/files"
  rm -f "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes
else
  rm -rf "$work"
fi
[ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$tree"
# Tracked and new files as they are now; a file deleted but still in the
# index is skipped.
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null |
  tar -C "$tree" -xf -

if [ -n "$version" ]; then
  sed -i "s/^project(Paxlet VERSION [0-9.]*/project(Paxlet VERSION $version/" "$tree/CMakeLists.txt"
  { printf 'paxlet (%s) unstable; urgency=medium\n\n  * Built as version %s by tools/package.sh.\n\n -- %s  %s\n\n' \
      "$version" "$version" "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" "$(date -R)"
    cat debian/changelog; } >"$tree/debian/changelog"
  package_version=$version
fi

# -nc: a reused tree keeps its build folder (dh would otherwise clean it).
(cd "$tree" &&
  dpkg-buildpackage -b -us -uc $([ "$reuse" -eq 1 ] && echo -nc) -j"$(nproc)" >"$work/build.log" 2>&1) || {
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
