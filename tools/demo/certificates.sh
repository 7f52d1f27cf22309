#!/usr/bin/env bash
# Certificate store demo: makes a test RSA certificate with openssl, imports
# it with paxlet-store, and lists the store.
source "$(dirname "$0")/lib.sh" "$@"
need "$store"

echo "== 1. A test RSA certificate for signing, made with openssl"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
  -keyout "$work/demo.key" -out "$work/demo.pem" \
  -subj "/C=CN/O=Demo Bidder/CN=Demo Signer" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
  -addext "subjectKeyIdentifier=hash" 2>/dev/null
chmod 600 "$work/demo.key"
openssl x509 -in "$work/demo.pem" -noout -subject -serial -enddate

echo
echo "== 2. Import it into the personal store \"MY\" (key goes to the software provider)"
"$store" import --cert "$work/demo.pem" --key "$work/demo.key" --container demo-signer --keyspec signature

echo
echo "== 3. Importing it again is refused, and nothing changes"
"$store" import --cert "$work/demo.pem" --key "$work/demo.key" --container demo-signer || true

echo
echo "== 4. The store as the agent sees it"
"$store" list

echo
echo "== 5. Providers of this profile"
"$store" provider list
