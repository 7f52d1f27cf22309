#!/usr/bin/env bash
# page_library_test.sh BUILD_DIR WORK_DIR
# What web developers and Firefox get from us, checked with the tools they
# use (pinned in tests/package/js/package-lock.json, installed with npm ci):
# - web-ext lint finds no error and no warning in the built Firefox add-on;
# - `npm pack` of browser/ installs into a scratch project, where a
#   TypeScript page using every operation type-checks with tsc against the
#   installed paxlet.d.ts, and Node imports the ES module entry.
# Exit status 77: npm is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$1 work=$2

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v npm >/dev/null || skip "npm is not installed (tools/packages.sh installs it)"

rm -rf "$work"
mkdir -p "$work/tools" "$work/scratch"
cp "$here/js/package.json" "$here/js/package-lock.json" "$work/tools/"
echo "== npm ci (web-ext, typescript)"
(cd "$work/tools" && npm ci --no-audit --no-fund --loglevel=error)
bin=$work/tools/node_modules/.bin

echo "== the library's version is the project's"
project_version=$(sed -n 's/^project(Paxlet VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
library_version=$(node -p 'require(process.argv[1]).version' "$src/browser/package.json")
[ "$project_version" = "$library_version" ] ||
  fail "browser/package.json says $library_version, CMakeLists.txt says $project_version"

echo "== web-ext lint of the built Firefox add-on"
addon=$build/browser/packed/extension-firefox
[ -f "$addon/manifest.json" ] || fail "no built add-on at $addon (build the target browser_extension)"
"$bin/web-ext" lint --source-dir "$addon" --warnings-as-errors --no-config-discovery ||
  fail "web-ext lint reports errors or warnings"

echo "== npm pack, installed into a scratch project"
tarball=$(cd "$src/browser" && npm pack --silent --pack-destination "$work")
tar -tzf "$work/$tarball" | sort
cd "$work/scratch"
echo '{"name": "scratch-bidding-page", "private": true, "type": "module"}' >package.json
npm install --no-audit --no-fund --loglevel=error "$work/$tarball"

echo "== tsc: a page using every operation"
cp "$here/js/page.ts" "$here/js/tsconfig.json" .
"$bin/tsc" -p tsconfig.json || fail "the TypeScript page does not type-check against paxlet.d.ts"

echo "== Node imports the ES module entry"
cat >import.mjs <<'JS'
// A stand-in for the page's window: the library listens for messages and
// posts its requests; nothing answers here.
globalThis.window = new EventTarget();
window.postMessage = () => {};
const { default: paxlet, PaxletError } = await import("paxlet");
const operations = ["SelectSignCert", "GetSignCertInfo", "ValidatePin", "SignMsgPKCS7",
  "VerifyMsgSignaturePKCS7Detached", "SignFilePKCS7Detached", "VerifyFileSignaturePKCS7Detached",
  "SelectEncryptCert", "SetEncryptCert", "GetEncryptCertInfo", "EncryptMsgCMSEnvelope",
  "DecryptMsgCMSEnvelope", "GenSymKey", "SymEncryptMessage", "SymDecryptMessage", "SymEncryptFile",
  "SymDecryptFile", "GetSealImage", "GetLastErrorDesc"];
const missing = operations.filter((name) => typeof paxlet[name] !== "function");
if (missing.length) throw new Error("missing operations: " + missing);
if (paxlet !== window.paxlet || PaxletError !== paxlet.PaxletError) throw new Error("not the global object");
const error = await paxlet.SignMsgPKCS7("only one argument").catch((e) => e);
if (!(error instanceof PaxletError) || error.code !== "BAD_REQUEST") throw new Error("wrong arity accepted: " + error);
console.log("imported: %d operations, PaxletError, BAD_REQUEST on a wrong call", operations.length);
JS
node import.mjs || fail "the installed package does not import"
echo "PASS: lint clean, packed, installed, type-checked and imported"
