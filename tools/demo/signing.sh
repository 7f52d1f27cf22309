#!/usr/bin/env bash
# Detached PKCS#7 signing demo: imports an RSA signing certificate with
# paxlet-store, selects it through PaxletHost, signs a message and a file,
# verifies both (and a changed file, which fails), and shows that
# `openssl cms -verify` accepts the file signature. Needs no display.
source "$(dirname "$0")/lib.sh" "$@"
need "$store" "$host_program"
export LANG=C

echo "== 1. An RSA signing certificate, made with openssl and imported into \"MY\""
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -set_serial 0x5167 \
  -keyout "$work/signer.key" -out "$work/signer.pem" \
  -subj "/C=CN/O=Demo Bidding Co/CN=Demo Bid Signer" \
  -addext "keyUsage=critical,digitalSignature" 2>/dev/null
chmod 600 "$work/signer.key"
"$store" import --cert "$work/signer.pem" --key "$work/signer.key" --container demo-bid-signer --keyspec signature

printf 'Tender 2024-001: we offer 1,000,000 CNY.\n' > "$work/bid.txt"
echo
echo "== 2. Through PaxletHost: select it (one candidate, no dialog), sign a message and $work/bid.txt"
session=$(host <<REQUESTS
{"function":"SelectSignCert","params":["CN=Demo Bid Signer","","",""]}
{"function":"SignMsgPKCS7","params":["Sealed bid: 1,000,000 CNY","SHA-256",false]}
{"function":"SignFilePKCS7Detached","params":["$work/bid.txt","SHA-256"]}
REQUESTS
)
echo "$session"
msgsig=$(echo "$session" | result_of SignMsgPKCS7)
filesig=$(echo "$session" | result_of SignFilePKCS7Detached)
[ -n "$msgsig" ] && [ -n "$filesig" ] || { echo "no signature in the answers" >&2; exit 1; }

cp "$work/bid.txt" "$work/changed.txt"
printf 'P.S. 900,000 CNY\n' >> "$work/changed.txt"
echo
echo "== 3. Verify both; a changed message and a changed file fail (NTE_BAD_SIGNATURE, 0x80090006)"
host <<REQUESTS
{"function":"VerifyMsgSignaturePKCS7Detached","params":["$msgsig","Sealed bid: 1,000,000 CNY"]}
{"function":"VerifyFileSignaturePKCS7Detached","params":["$filesig","$work/bid.txt"]}
{"function":"VerifyMsgSignaturePKCS7Detached","params":["$msgsig","Sealed bid: 9,000,000 CNY"]}
{"function":"VerifyFileSignaturePKCS7Detached","params":["$filesig","$work/changed.txt"]}
{"function":"GetLastErrorDesc","params":[]}
REQUESTS

echo
echo "== 4. The file signature is standard detached PKCS#7: openssl checks it"
echo "$filesig" | base64 -d > "$work/bid.p7s"
echo "   openssl cms -verify -binary -inform DER -in bid.p7s -content bid.txt -noverify"
openssl cms -verify -binary -inform DER -in "$work/bid.p7s" -content "$work/bid.txt" -noverify -out /dev/null
echo "   openssl cms -cmsout -print (the signer and algorithms):"
openssl cms -cmsout -print -inform DER -in "$work/bid.p7s" | grep -E "contentType|algorithm:|serialNumber|CN=" | sed 's/^/     /'
