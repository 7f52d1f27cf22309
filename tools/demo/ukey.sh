#!/usr/bin/env bash
# The virtual USB key: create one, generate an RSA-2048 and an SM2 key pair,
# and look at what it holds. Expects PAXLET_HOME and PAXLET_UKEY_DIR to point
# at a throw-away profile.
source "$(dirname "$0")/lib.sh" "$@"
need "$ukeyctl"
say() { printf '\n$ %s\n' "$*"; }

echo "A virtual USB key is a folder under \$PAXLET_UKEY_DIR ($PAXLET_UKEY_DIR)."
say ukeyctl create demo --serial DEMO0001 --label 'Demo bidder' --user-pin ... --so-pin ...
"$ukeyctl" create demo --serial DEMO0001 --label 'Demo bidder' --user-pin 12345678 --so-pin 87654321
say ukeyctl genkey demo --container rsa --alg rsa2048 --pair sign   "(user PIN on standard input)"
echo 12345678 | "$ukeyctl" genkey demo --container rsa --alg rsa2048 --pair sign
say ukeyctl genkey demo --container sm2 --alg sm2 --pair sign
echo 12345678 | "$ukeyctl" genkey demo --container sm2 --alg sm2 --pair sign
say ukeyctl pubkey demo --container sm2 --pair sign
"$ukeyctl" pubkey demo --container sm2 --pair sign
say ukeyctl list
"$ukeyctl" list
say ukeyctl dump demo
"$ukeyctl" dump demo
echo
echo "The folder holds PIN verifiers (salted hashes), never the PINs:"
grep -c '^user.hash=' "$PAXLET_UKEY_DIR/demo/pins.conf" | sed 's/^/  user PIN verifier lines: /'
