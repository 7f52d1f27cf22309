#!/bin/sh
# libORVA_UKEY_P11.so over a virtual key against SoftHSM2 (p11_bench).
. "$(dirname "$0")/../common.sh"
gbench p11_bench
report <<'PY'
import sys
from gbench import *
r = load(sys.argv[1] + "/p11_bench.json")
rows = [("C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS over 1 KiB, RSA-2048", "SignRsa2048", 1.5),
        ("C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS_PSS over 1 KiB, RSA-2048", "SignRsaPss2048", None),
        ("C_DigestInit + C_Digest, SHA-256 of 1 KiB", "DigestSha256", 1.5),
        ("C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal, all objects", "FindAllObjects", None),
        ("C_OpenSession + C_CloseSession", "OpenCloseSession", None),
        ("C_GetSlotInfo, slot with a key", "GetSlotInfo", None)]
out = []
for label, name, limit in rows:
    ours, peer = seconds(r, name + "/0"), seconds(r, name + "/1")
    out.append((label, fmt_time(ours), fmt_time(peer), "%.2f" % ratio(peer, ours)))
    if limit:
        goal("p11-" + name, ratio(peer, ours) >= 1 / limit,
             "ratio %.2f of SoftHSM2's rate (limit >= %.2f)" % (ratio(peer, ours), 1 / limit))
table(("Operation", "ORVA module", "SoftHSM2", "Ratio (ORVA rate / SoftHSM2 rate)"), out)
print("C_GetSlotInfo of an empty slot: %s." % fmt_time(seconds(r, "GetSlotInfoEmptySlot")))
PY
# The module's own goals, measured side by side after the benchmarks above
# (sessions and searches against SoftHSM2, signatures against OpenSSL's own).
sed -n '/^| Operation | ORVA module (CPU/,$p' "$work/p11_bench.txt"
