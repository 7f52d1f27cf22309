#!/bin/sh
# Certificate store demo: makes a test RSA certificate with openssl, imports
# it with paxlet-store, and lists the store.
# Usage: tools/demo/certificates.sh OUT_DIR   (the built programs; PAXLET_HOME
# set to a throw-away profile)
set -eu
OUT_DIR=${1:?usage: certificates.sh OUT_DIR}
: "${PAXLET_HOME:?export PAXLET_HOME to a throw-away profile first}"
STORE=${PAXLET_STORE:-$OUT_DIR/paxlet-store}
[ -x "$STORE" ] || { echo "paxlet-store not found at $STORE (build first, or set PAXLET_STORE)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/paxlet-certificates-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "== 1. A test RSA certificate for signing, made with openssl"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
  -keyout "$WORK/demo.key" -out "$WORK/demo.pem" \
  -subj "/C=CN/O=Demo Bidder/CN=Demo Signer" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
  -addext "subjectKeyIdentifier=hash" 2>/dev/null
chmod 600 "$WORK/demo.key"
openssl x509 -in "$WORK/demo.pem" -noout -subject -serial -enddate

echo
echo "== 2. Import it into the personal store \"MY\" (key goes to the software provider)"
"$STORE" import --cert "$WORK/demo.pem" --key "$WORK/demo.key" --container demo-signer --keyspec signature

echo
echo "== 3. Importing it again is refused, and nothing changes"
"$STORE" import --cert "$WORK/demo.pem" --key "$WORK/demo.key" --container demo-signer || true

echo
echo "== 4. The store as the agent sees it"
"$STORE" list

echo
echo "== 5. Providers of this profile"
"$STORE" provider list
