#!/usr/bin/env bash
# The bidder's seal: a virtual USB key gets a seal record with ukeyctl, and a
# page asks PaxletHost for "GetSealImage", which reads it through our
# PKCS#11 module.
source "$(dirname "$0")/lib.sh" "$@"
need "$host_program" "$ukeyctl" "$out/libORVA_UKEY_P11.so" "$out/libORVA_UKEY_LIB.so"

pin=123456
serial=SEALDEMO01
# A page reads the seal only when exactly one key is plugged in: give the
# seal its own folder of keys, apart from the keys of the other demo steps.
export PAXLET_UKEY_DIR="$PAXLET_HOME/seal-ukeys"
mkdir -p "$PAXLET_UKEY_DIR"
echo "A 96x96 PNG picture of a red seal, drawn for the demo:"
python3 - "$work/seal.png" <<'PY'
import math, struct, sys, zlib
n = 96
rows = []
for y in range(n):
    row = bytearray([0])
    for x in range(n):
        r = math.hypot(x - n / 2 + 0.5, y - n / 2 + 0.5)
        row += bytes([200, 20, 20, 255]) if 36 <= r <= 44 or r <= 8 else bytes([255, 255, 255, 0])
    rows.append(bytes(row))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
print(f"  {sys.argv[1]}: {len(png)} bytes")
PY

echo
echo "Provision a virtual key and write the seal record onto it:"
echo "  \$ ukeyctl create seal-demo --serial $serial --user-pin ****** --so-pin ********"
"$ukeyctl" create seal-demo --serial "$serial" --label "Seal demo" --user-pin "$pin" --so-pin 87654321 | sed 's/^/  /'
echo "  \$ ukeyctl seal seal-demo --image seal.png --user Bidder --org 'Example Co.' ..."
"$ukeyctl" seal seal-demo --image "$work/seal.png" --user "Bidder" --org "Example Co." \
  --desc "Company seal" --subject-dn "CN=Bidder,O=Example Co.,C=CN" --user-pin "$pin" | sed 's/^/  /'

# The module logs in without a dialog when SNJ_ZZBQ<serial> holds the PIN
# (a PIN whose length is no multiple of 8 travels as plain Base64).
export "SNJ_ZZBQ$serial=$(printf %s "$pin" | base64)"
export DISPLAY= WAYLAND_DISPLAY=

echo
echo "A page asks PaxletHost for the seal (frames of a 4-byte length + JSON):"
python3 - "$host_program" "$work/seal.png" "$work/seal-from-key" <<'PY'
import base64, json, struct, subprocess, sys
host = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def ask(function, *params):
    data = json.dumps({"function": function, "params": list(params)}).encode()
    host.stdin.write(struct.pack("<I", len(data)) + data)
    host.stdin.flush()
    (length,) = struct.unpack("<I", host.stdout.read(4))
    answer = json.loads(host.stdout.read(length))
    shown = dict(answer)
    if isinstance(shown.get("result"), str) and len(shown["result"]) > 60:
        shown["result"] = shown["result"][:60] + f"... ({len(answer['result'])} characters)"
    print(f"  -> {function}{tuple(params)}\n  <- {json.dumps(shown, ensure_ascii=False)}")
    return answer

answer = ask("GetSealImage", "libORVA_UKEY_P11.so")
if answer["errorcode"] != 0:
    sys.exit(f"GetSealImage failed with {answer['errorcode'] & 0xFFFFFFFF:#010x}")
picture = base64.b64decode(answer["result"])
kind = "PNG" if picture[1:4] == b"PNG" else "GIF" if picture[:3] == b"GIF" else "unknown"
open(sys.argv[3] + "." + kind.lower(), "wb").write(picture)
same = picture == open(sys.argv[2], "rb").read()
print(f"  The seal picture: {len(picture)} bytes, {kind}, "
      f"{'identical to' if same else 'DIFFERENT from'} the picture written onto the key.")
if not same:
    sys.exit(1)

print("\n  A name that would leave the host's folder is refused before anything loads:")
ask("GetSealImage", "../libORVA_UKEY_P11.so")
ask("GetLastErrorDesc")
host.stdin.close()
sys.exit(host.wait())
PY
