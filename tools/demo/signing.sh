#!/bin/sh
# Detached PKCS#7 signing demo: imports an RSA signing certificate with
# paxlet-store, selects it through PaxletHost, signs a message and a file,
# verifies both (and a changed file, which fails), and shows that
# `openssl cms -verify` accepts the file signature. Needs no display.
# Usage: tools/demo/signing.sh OUT_DIR   (PAXLET_HOME set to a throw-away profile)
set -eu
OUT_DIR=${1:?usage: signing.sh OUT_DIR}
: "${PAXLET_HOME:?export PAXLET_HOME to a throw-away profile first}"
HERE=$(cd "$(dirname "$0")/../.." && pwd)
STORE=${PAXLET_STORE:-$OUT_DIR/paxlet-store}
HOST=${PAXLET_HOST:-$OUT_DIR/PaxletHost}
for program in "$STORE" "$HOST"; do
  [ -x "$program" ] || { echo "$program not found (build first)" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/paxlet-signing-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
nm() { env -u DISPLAY -u WAYLAND_DISPLAY LANG=C python3 "$HERE/tools/demo/nmclient.py" "$HOST"; }
result_of() {  # FUNCTION: the "result" text of that function's answer on standard input
  grep -o "\"function\": *\"$1\"[^}]*\"result\": *\"[^\"]*\"" | sed 's/.*"result": *"\([^"]*\)"/\1/'
}

echo "== 1. An RSA signing certificate, made with openssl and imported into \"MY\""
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -set_serial 0x5167 \
  -keyout "$WORK/signer.key" -out "$WORK/signer.pem" \
  -subj "/C=CN/O=Demo Bidding Co/CN=Demo Bid Signer" \
  -addext "keyUsage=critical,digitalSignature" 2>/dev/null
chmod 600 "$WORK/signer.key"
"$STORE" import --cert "$WORK/signer.pem" --key "$WORK/signer.key" --container demo-bid-signer --keyspec signature

printf 'Tender 2024-001: we offer 1,000,000 CNY.\n' > "$WORK/bid.txt"
echo
echo "== 2. Through PaxletHost: select it (one candidate, no dialog), sign a message and $WORK/bid.txt"
session=$(nm <<REQUESTS
{"function":"SelectSignCert","params":["CN=Demo Bid Signer","","",""]}
{"function":"SignMsgPKCS7","params":["Sealed bid: 1,000,000 CNY","SHA-256",false]}
{"function":"SignFilePKCS7Detached","params":["$WORK/bid.txt","SHA-256"]}
REQUESTS
)
echo "$session"
msgsig=$(echo "$session" | result_of SignMsgPKCS7)
filesig=$(echo "$session" | result_of SignFilePKCS7Detached)
[ -n "$msgsig" ] && [ -n "$filesig" ] || { echo "no signature in the answers" >&2; exit 1; }

cp "$WORK/bid.txt" "$WORK/changed.txt"
printf 'P.S. 900,000 CNY\n' >> "$WORK/changed.txt"
echo
echo "== 3. Verify both; a changed message and a changed file fail (NTE_BAD_SIGNATURE, 0x80090006)"
nm <<REQUESTS
{"function":"VerifyMsgSignaturePKCS7Detached","params":["$msgsig","Sealed bid: 1,000,000 CNY"]}
{"function":"VerifyFileSignaturePKCS7Detached","params":["$filesig","$WORK/bid.txt"]}
{"function":"VerifyMsgSignaturePKCS7Detached","params":["$msgsig","Sealed bid: 9,000,000 CNY"]}
{"function":"VerifyFileSignaturePKCS7Detached","params":["$filesig","$WORK/changed.txt"]}
{"function":"GetLastErrorDesc","params":[]}
REQUESTS

echo
echo "== 4. The file signature is standard detached PKCS#7: openssl checks it"
echo "$filesig" | base64 -d > "$WORK/bid.p7s"
echo "   openssl cms -verify -binary -inform DER -in bid.p7s -content bid.txt -noverify"
openssl cms -verify -binary -inform DER -in "$WORK/bid.p7s" -content "$WORK/bid.txt" -noverify -out /dev/null
echo "   openssl cms -cmsout -print (the signer and algorithms):"
openssl cms -cmsout -print -inform DER -in "$WORK/bid.p7s" | grep -E "contentType|algorithm:|serialNumber|CN=" | sed 's/^/     /'
