#!/usr/bin/env bash
# Signing-certificate selection demo: imports two signing certificates with
# paxlet-store, then, through PaxletHost, selects one by a filter (one
# candidate: no dialog) and reads its fields. Needs no display.
source "$(dirname "$0")/lib.sh" "$@"
need "$store" "$host_program"

echo "== 1. Two signing certificates, made with openssl and imported into \"MY\""
for who in "Alice Bidder:3a9107c4" "Bob Bidder:010a"; do
  name=${who%%:*}
  serial=${who##*:}
  file=$(echo "$name" | tr ' ' '_')
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -set_serial "0x$serial" \
    -keyout "$work/$file.key" -out "$work/$file.pem" \
    -subj "/C=CN/O=Demo Bidding Co/CN=$name" \
    -addext "keyUsage=critical,digitalSignature" -addext "subjectKeyIdentifier=hash" 2>/dev/null
  chmod 600 "$work/$file.key"
  "$store" import --cert "$work/$file.pem" --key "$work/$file.key" --container "demo-$file" --keyspec signature
done

echo
echo "== 2. Through PaxletHost (no display: a choice between two would answer 0x8007057E)"
# Without a display the dialog cannot be shown; a filter that leaves one
# candidate selects it directly, as a page does when it knows the serial.
LANG=C host <<'REQUESTS'
# Two candidates and no display: the dialog cannot be created
{"function":"SelectSignCert","params":["","","",""]}
{"function":"GetLastErrorDesc","params":[]}
# One candidate by serial number (any case): taken without a dialog
{"function":"SelectSignCert","params":["","","3A9107C4",""]}
{"function":"GetSignCertInfo","params":["SubjectCN"]}
{"function":"GetSignCertInfo","params":["SubjectDN"]}
{"function":"GetSignCertInfo","params":["IssuerDN"]}
{"function":"GetSignCertInfo","params":["SerialNumber"]}
{"function":"GetSignCertInfo","params":["CertTimeFrom"]}
{"function":"GetSignCertInfo","params":["CertTimeOut"]}
{"function":"GetSignCertInfo","params":["CertType"]}
{"function":"GetSignCertInfo","params":["SubjectKeyID"]}
# One candidate by subject alternatives ("#" separates them)
{"function":"SelectSignCert","params":["Nobody#CN=Bob","Demo Bidding","",""]}
{"function":"GetSignCertInfo","params":["SubjectCN"]}
# The software provider takes no PIN: refused, not failed
{"function":"ValidatePin","params":["123456"]}
# A serial filter that is not hexadecimal, and one that matches nothing
{"function":"SelectSignCert","params":["","","not-hex",""]}
{"function":"SelectSignCert","params":["","","ffff",""]}
{"function":"GetLastErrorDesc","params":[]}
# After a failed selection nothing is selected
{"function":"GetSignCertInfo","params":["SubjectCN"]}
REQUESTS
