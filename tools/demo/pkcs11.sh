#!/bin/sh
# Demo: the ORVA USB key as a PKCS#11 token. Usage: tools/demo/pkcs11.sh OUT_DIR
# with PAXLET_HOME and PAXLET_UKEY_DIR exported to a throw-away profile.
set -eu
OUT=${1:?usage: pkcs11.sh OUT_DIR}
: "${PAXLET_HOME:?export PAXLET_HOME to a throw-away profile}"
: "${PAXLET_UKEY_DIR:?export PAXLET_UKEY_DIR to a throw-away folder}"
MODULE="$OUT/libORVA_UKEY_P11.so"
UKEYCTL="$OUT/ukeyctl"
PIN=12345678
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export ORVA_P11_LOG="$WORK/mvpkcs11.log"
say() { printf '\n== %s\n' "$*"; }

if ! ls "$PAXLET_UKEY_DIR"/*/ >/dev/null 2>&1; then
  say "No virtual key yet: creating 'demo-p11' with an RSA signing pair"
  "$UKEYCTL" create demo-p11 --serial DEMO-P11-0001 --user-pin "$PIN" --so-pin 87654321
fi
KEY=$(basename "$(ls -d "$PAXLET_UKEY_DIR"/*/ | head -n 1)")
if ! "$UKEYCTL" genkey "$KEY" --container p11demo --alg rsa2048 --pair sign --user-pin "$PIN" 2>/dev/null; then
  echo "(container p11demo already holds its signing pair)"
fi

say "pkcs11-tool lists the slots and the token"
pkcs11-tool --module "$MODULE" --list-slots
say "... the mechanisms the key offers"
pkcs11-tool --module "$MODULE" --list-mechanisms
say "... and the objects, after logging in with the user PIN"
pkcs11-tool --module "$MODULE" --login --pin "$PIN" --list-objects

say "Signing 1 KiB with SHA256-RSA-PKCS on the key (ID 'p11demo#2')"
head -c 1024 /dev/urandom > "$WORK/data.bin"
pkcs11-tool --module "$MODULE" --login --pin "$PIN" --sign --mechanism SHA256-RSA-PKCS \
  --id "$(printf 'p11demo#2' | xxd -p)" --input-file "$WORK/data.bin" --output-file "$WORK/sig.bin"
"$UKEYCTL" pubkey "$KEY" --container p11demo --pair sign > "$WORK/pub.pem"
say "OpenSSL verifies the signature with the public key"
openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$WORK/sig.bin" "$WORK/data.bin"
