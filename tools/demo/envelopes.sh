#!/usr/bin/env bash
# Digital envelopes through PaxletHost: a page sets a recipient certificate
# it was given, seals a message for it, and the recipient opens the envelope
# with the key paxlet-store imported; `openssl cms -decrypt` opens the same
# RSA envelope. Then the same for an SM2 recipient whose key lives in an SM2
# provider's key container.
source "$(dirname "$0")/lib.sh" "$@"
need "$store" "$host_program"
# One session: set the recipient certificate, show it, seal the message for
# it; the envelope is left in $envelope (answers are shortened for reading).
seal() {
  local session
  session=$(host <<REQUESTS
{"function":"SetEncryptCert","params":["$1"]}
{"function":"GetEncryptCertInfo","params":["SubjectCN"]}
{"function":"GetEncryptCertInfo","params":["CertType"]}
{"function":"EncryptMsgCMSEnvelope","params":["$message","$2"]}
REQUESTS
)
  echo "$session" | shorten
  envelope=$(echo "$session" | result_of EncryptMsgCMSEnvelope)
  [ -n "$envelope" ] || { echo "no envelope in the answer"; exit 1; }
}
message='Sealed bid for tender 2024-001: 1,000,000 CNY. 投标报价，保密。'

echo "== 1. The recipient's RSA certificate (keyEncipherment, subject key identifier), made with openssl,"
echo "      and imported with its key into the personal store \"MY\""
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$work/rsa.key" -out "$work/rsa.pem" \
  -subj "/C=CN/O=Demo Tender Office/CN=Demo RSA Recipient" \
  -addext "keyUsage=critical,keyEncipherment" -addext "subjectKeyIdentifier=hash" 2>/dev/null
chmod 600 "$work/rsa.key"
"$store" import --cert "$work/rsa.pem" --key "$work/rsa.key" --container demo-rsa-recipient
rsa_cert=$(openssl x509 -in "$work/rsa.pem" -outform DER | base64 -w0)

echo
echo "== 2. The page sets that certificate (Base64, as it would receive it) and seals a message for it"
seal "$rsa_cert" 3DES
rsa_envelope=$envelope

echo
echo "== 3. The recipient opens it through PaxletHost (the key is found through the store)"
host <<REQUESTS | shorten
{"function":"DecryptMsgCMSEnvelope","params":["$rsa_envelope",""]}
REQUESTS

echo
echo "== 4. openssl opens the very same envelope with the recipient's key:"
echo "   openssl cms -decrypt -inform DER -recip rsa.pem -inkey rsa.key"
echo "$rsa_envelope" | base64 -d > "$work/rsa-envelope.der"
openssl cms -decrypt -inform DER -in "$work/rsa-envelope.der" -recip "$work/rsa.pem" -inkey "$work/rsa.key"
echo
echo "   and shows how it is built (recipient by subject key identifier, Triple-DES content):"
openssl cms -cmsout -print -inform DER -in "$work/rsa-envelope.der" > "$work/rsa-envelope.txt"
grep -A1 'subjectKeyIdentifier' "$work/rsa-envelope.txt" | tr -s ' \n' ' ' | sed 's/^ */     /; s/$/\n/'
grep -E 'algorithm: (rsaEncryption|des-ede3-cbc)' "$work/rsa-envelope.txt" | sed 's/^ */     /'

echo
echo "== 5. An SM2 recipient: the key and certificate only in a key container of an SM2 provider"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$work/sm2.key" 2>/dev/null
openssl req -x509 -new -key "$work/sm2.key" -sm3 -sigopt distid:1234567812345678 -days 30 \
  -subj "/C=CN/O=Demo Tender Office/CN=Demo SM2 Recipient" \
  -addext "keyUsage=critical,keyEncipherment" -addext "subjectKeyIdentifier=hash" -out "$work/sm2.pem"
"$store" provider add --name "Demo SM2 Provider" --kind software
"$store" import --cert "$work/sm2.pem" --key "$work/sm2.key" --provider "Demo SM2 Provider" \
  --container demo-sm2-recipient --container-only
sm2_cert=$(openssl x509 -in "$work/sm2.pem" -outform DER | base64 -w0)
echo "   (for SM2 the content is always SM4-CBC: the algorithm name is not read)"
seal "$sm2_cert" ""
sm2_envelope=$envelope

echo
echo "== 6. The SM2 provider's container opens the content key, the agent the SM4 content"
host <<REQUESTS | shorten
{"function":"DecryptMsgCMSEnvelope","params":["$sm2_envelope","Demo SM2 Provider"]}
# Without a provider list an SM2 envelope cannot be opened (E_INVALIDARG):
{"function":"DecryptMsgCMSEnvelope","params":["$sm2_envelope",""]}
{"function":"GetLastErrorDesc","params":[]}
REQUESTS
