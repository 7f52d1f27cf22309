#!/usr/bin/env bash
# A short native-messaging session with PaxletHost: the answers a page gets.
source "$(dirname "$0")/lib.sh" "$@"
need "$host_program"
echo "PaxletHost answers framed JSON requests on its standard input:"
host <<'REQUESTS'
# A fresh host describes its last result: success.
{"function":"GetLastErrorDesc","params":[]}
# Names are matched without regard to case; a wrong parameter count is -1.
{"function":"selectsigncert","params":["CN=Nobody"]}
# A parameter of the wrong kind is 0xA0073204 (-1610141180).
{"function":"SignMsgPKCS7","params":["hello","SHA256","true"]}
# An unknown command gets the fallback answer with its name.
{"function":"Nope","params":[]}
REQUESTS
echo
echo "The same descriptions in Simplified Chinese (LANG=zh_CN.UTF-8):"
LANG=zh_CN.UTF-8 LC_ALL= host <<'REQUESTS'
{"function":"GetLastErrorDesc","params":[]}
REQUESTS
