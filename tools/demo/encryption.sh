#!/usr/bin/env bash
# Symmetric encryption through PaxletHost: a page makes an SM4 key, seals a
# message and a file with it, opens both again, and `openssl enc` opens the
# same file with the same key, showing the file is plain SM4-CBC.
source "$(dirname "$0")/lib.sh" "$@"
need "$host_program"

echo "1. The page asks for a new SM4 key (64 hexadecimal digits: IV || key):"
session1=$(host <<'REQUESTS'
{"function":"GenSymKey","params":["SM4"]}
REQUESTS
)
echo "$session1"
key=$(echo "$session1" | grep -o '"result": *"[0-9a-f]\{64\}"' | head -1 | cut -d'"' -f4)
[ -n "$key" ] || { echo "no key in the answer"; exit 1; }

printf 'Tender 2024-001: we offer 1,000,000 CNY.\n招标文件，保密。\n' > "$work/bid.txt"
echo
echo "2. It encrypts a message, and the file $work/bid.txt, with that key:"
session2=$(host <<REQUESTS
{"function":"SymEncryptMessage","params":["Sealed bid: 1,000,000 CNY","SM4","$key"]}
{"function":"SymEncryptFile","params":["$work/bid.txt","SM4","$key","$work/bid.txt.sm4"]}
REQUESTS
)
echo "$session2"
cipher=$(echo "$session2" | grep -o '"function": *"SymEncryptMessage"[^}]*"result": *"[^"]*"' | sed 's/.*"result": *"\([^"]*\)"/\1/')

echo
echo "3. It decrypts both again (the target file must not exist yet):"
host <<REQUESTS
{"function":"SymDecryptMessage","params":["$cipher","SM4","$key"]}
{"function":"SymDecryptFile","params":["$work/bid.txt.sm4","SM4","$key","$work/bid.out.txt"]}
# A wrong key: decryption fails (0x80071771, ERROR_DECRYPTION_FAILED) and leaves no file.
{"function":"SymDecryptFile","params":["$work/bid.txt.sm4","SM4","${key:0:40}$( [ "${key:40:1}" = 0 ] && echo 1 || echo 0 )${key:41}","$work/wrong.txt"]}
{"function":"GetLastErrorDesc","params":[]}
REQUESTS
echo "Decrypted file:"
cat "$work/bid.out.txt"
[ ! -e "$work/wrong.txt" ] && echo "(no file was left by the failed decryption)"

echo
echo "4. The encrypted file is bare SM4-CBC: openssl opens it with key = digits 33-64, IV = digits 1-32:"
echo "   openssl enc -d -sm4-cbc -K ${key:32} -iv ${key:0:32} -in bid.txt.sm4"
openssl enc -d -sm4-cbc -K "${key:32}" -iv "${key:0:32}" -in "$work/bid.txt.sm4"
