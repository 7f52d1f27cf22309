#!/usr/bin/env bash
# The browser: the demo bidding page (browser/demo/) served on 127.0.0.1 and
# used through the Paxlet extension and PaxletHost in Chromium, with a
# throw-away bidder profile and browser profile. With a display Chromium
# opens the page for you; without one the page is driven headless, its
# results printed and a screenshot saved as OUT_DIR/browser-demo.png.
#   tools/demo/browser.sh OUT_DIR
set -euo pipefail
out="${1:?usage: browser.sh OUT_DIR}"
here="$(dirname "$0")"
for need in PaxletHost paxlet-store ukeyctl libORVA_UKEY_P11.so libORVA_UKEY_LIB.so; do
  [ -e "$out/$need" ] || { echo "$out/$need is not built; the browser demo needs it." >&2; exit 1; }
done
python3 "$here/browser_demo.py" "$out"
