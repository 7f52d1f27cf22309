#!/usr/bin/env bash
# Demo: the ORVA USB key as a PKCS#11 token, used by pkcs11-tool.
source "$(dirname "$0")/lib.sh" "$@"
module="$out/libORVA_UKEY_P11.so"
need "$module" "$ukeyctl"
pin=12345678
export ORVA_P11_LOG="$work/mvpkcs11.log"
say() { printf '\n== %s\n' "$*"; }

if ! ls "$PAXLET_UKEY_DIR"/*/ >/dev/null 2>&1; then
  say "No virtual key yet: creating 'demo-p11' with an RSA signing pair"
  "$ukeyctl" create demo-p11 --serial DEMO-P11-0001 --user-pin "$pin" --so-pin 87654321
fi
key=$(basename "$(ls -d "$PAXLET_UKEY_DIR"/*/ | head -n 1)")
if ! "$ukeyctl" genkey "$key" --container p11demo --alg rsa2048 --pair sign --user-pin "$pin" 2>/dev/null; then
  echo "(container p11demo already holds its signing pair)"
fi

say "pkcs11-tool lists the slots and the token"
pkcs11-tool --module "$module" --list-slots
say "... the mechanisms the key offers"
pkcs11-tool --module "$module" --list-mechanisms
say "... and the objects, after logging in with the user PIN"
pkcs11-tool --module "$module" --login --pin "$pin" --list-objects

say "Signing 1 KiB with SHA256-RSA-PKCS on the key (ID 'p11demo#2')"
head -c 1024 /dev/urandom > "$work/data.bin"
pkcs11-tool --module "$module" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS \
  --id "$(printf 'p11demo#2' | xxd -p)" --input-file "$work/data.bin" --output-file "$work/sig.bin"
"$ukeyctl" pubkey "$key" --container p11demo --pair sign > "$work/pub.pem"
say "OpenSSL verifies the signature with the public key"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.bin" "$work/data.bin"
