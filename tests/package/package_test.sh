#!/usr/bin/env bash
# package_test.sh OUTPUT_DIR
# Builds the paxlet Debian package with tools/package.sh (and, in the same
# build tree, a later version of it), installs it with dpkg, asks the
# installed PaxletHost one request, lists the tokens p11-kit finds through
# the installed module file with a virtual key plugged, then has Chromium
# and Firefox find and use the extension the package installed, upgrades
# and purges the package (browsers_test.py), and checks that every file
# and folder either version brought is gone. Exit status 77: the test
# cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
out=$1

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-buildpackage dh lintian p11tool python3 certutil Xvfb chromium firefox-esr; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/packages.sh lists the packaging tools)"
done
if dpkg-query -W -f='${Status}' paxlet 2>/dev/null | grep -q 'installed'; then
  skip "a paxlet package is already installed here; the test would remove it"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== building the package"
"$src/tools/package.sh" --keep "$out" >"$out.log" 2>&1 || { cat "$out.log"; fail "tools/package.sh failed"; }
cat "$out.log"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=$(ls "$out"/paxlet_"$version"_"$(dpkg --print-architecture)".deb)
# The next release, built in the same tree: only what the version changes
# is built again.
upgrade_version=$version.1
echo "== building version $upgrade_version"
"$src/tools/package.sh" --reuse --version "$upgrade_version" "$out/upgrade" >"$out.log" 2>&1 ||
  { cat "$out.log"; fail "tools/package.sh --version $upgrade_version failed"; }
rm -rf "${TMPDIR:-/tmp}/paxlet-package-$(id -u)"
upgrade_deb=$(ls "$out"/upgrade/paxlet_"$upgrade_version"_"$(dpkg --print-architecture)".deb)

# What the package holds, and which of its folders the system already had
# (those are shared, e.g. /usr/bin, and stay after the purge).
work=$(mktemp -d)
purged=0
cleanup() {
  [ "$purged" -eq 1 ] || dpkg --purge paxlet >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' | sort; }
contents "$deb" >"$work/contents"
contents "$upgrade_deb" >"$work/upgrade-contents"
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    echo "$path" >>"$work/existing-dirs"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is already on the system; installing would overwrite it"
  fi
done <"$work/contents"
touch "$work/existing-dirs"

echo "== installing $deb"
dpkg -i "$deb"
dpkg -L paxlet | grep -v '^/\.$' | sort >"$work/owned"
# dpkg's own record agrees with the archive.
diff -u "$work/contents" "$work/owned" || fail "dpkg -L differs from the package's contents"

echo "== the installed layout"
for f in /usr/lib/paxlet/PaxletHost /usr/lib/paxlet/libORVA_UKEY_P11.so /usr/lib/paxlet/libORVA_UKEY_P11_PinUI.so \
         /usr/lib/paxlet/libORVA_UKEY_LIB.so /usr/lib/paxlet/libMovraSKF.so /usr/lib/paxlet/libnpPaxlet.so \
         /usr/lib/paxlet/libpaxlet_dialogs.so \
         /usr/lib/paxlet/ukeyctl /usr/lib/paxlet/paxlet-store /usr/lib/paxlet/paxlet-install-browser \
         /usr/share/p11-kit/modules/orva-ukey.module \
         /usr/share/paxlet/browser/extension-chromium/manifest.json \
         /usr/share/paxlet/browser/extension-firefox/manifest.json; do
  [ -e "$f" ] || fail "$f is not installed"
done
for cmd in ukeyctl paxlet-store paxlet-install-browser; do
  [ "$(command -v "$cmd")" = "/usr/bin/$cmd" ] || fail "$cmd is not on the PATH"
  [ "$(readlink -f "/usr/bin/$cmd")" = "/usr/lib/paxlet/$cmd" ] || fail "/usr/bin/$cmd does not lead to /usr/lib/paxlet/$cmd"
done
grep -qx 'module: /usr/lib/paxlet/libORVA_UKEY_P11.so' /usr/share/p11-kit/modules/orva-ukey.module ||
  fail "the p11-kit module file does not name the installed module"

# Everything the programs write goes to a scratch home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export PAXLET_HOME="$work/home/paxlet" PAXLET_UKEY_DIR="$work/ukeys"
mkdir -p "$HOME"

echo "== one request to the installed PaxletHost"
python3 - /usr/lib/paxlet/PaxletHost <<'PY'
import json, struct, subprocess, sys
host = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def ask(request):
    data = json.dumps(request).encode()
    host.stdin.write(struct.pack("<I", len(data)) + data)
    host.stdin.flush()
    (length,) = struct.unpack("<I", host.stdout.read(4))
    answer = json.loads(host.stdout.read(length))
    print("->", json.dumps(request), "\n<-", json.dumps(answer, ensure_ascii=False))
    return answer
unknown = ask({"function": "NoSuchCommand", "params": []})
assert unknown == {"function": "NoSuchCommand", "errorcode": -2146893779, "result": False}, unknown
desc = ask({"function": "GetLastErrorDesc", "params": []})
assert desc["function"] == "GetLastErrorDesc" and desc["errorcode"] == 0, desc
assert isinstance(desc["result"], str) and desc["result"], desc
host.stdin.close()
sys.exit(host.wait())
PY

echo "== p11tool through p11-kit's registration, with a virtual key plugged"
ukeyctl create pkgtest --serial PKGTEST-0001 --label "Package test" --user-pin 123456 --so-pin 87654321
ukeyctl list
tokens=$(p11tool --list-tokens)
echo "$tokens"
# The token of the plugged key, served by the module p11-kit found through
# the installed module file.
grep -A8 'serial=PKGTEST-0001' <<<"$tokens" | grep -q 'Module: /usr/lib/paxlet/libORVA_UKEY_P11.so' ||
  fail "p11tool does not see the plugged virtual key through the installed module"
ukeyctl unplug pkgtest
tokens=$(p11tool --list-tokens)
! grep -q 'PKGTEST-0001' <<<"$tokens" || fail "p11tool still lists the key after it was unplugged"

echo "== the browsers, the upgrade and the purge"
python3 "$here/browsers_test.py" "$work/browsers" "$version" "$upgrade_deb" "$upgrade_version" ||
  fail "the browsers did not get, use, upgrade or lose the extension as they should"
purged=1
dpkg-query -W paxlet >/dev/null 2>&1 && fail "dpkg still knows the package after the purge"
left=0
sort -u "$work/owned" "$work/upgrade-contents" >"$work/owned-any"
while read -r path; do
  grep -qxF "$path" "$work/existing-dirs" && continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "left behind: $path" >&2
    left=1
  fi
done <"$work/owned-any"
[ "$left" -eq 0 ] || fail "the purge left files of the package"
# (Firefox's system add-on folder is firefox-esr's, so it stays.)
for d in /usr/lib/paxlet /usr/share/paxlet /usr/share/doc/paxlet /etc/paxlet /var/lib/paxlet \
         /usr/lib/chromium/extensions /opt/google \
         "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/extension@paxlet.xpi"; do
  [ ! -e "$d" ] || fail "$d is still there after the purge"
done
echo "PASS: built, installed, used and purged; $(wc -l <"$work/owned") paths owned, none left"
