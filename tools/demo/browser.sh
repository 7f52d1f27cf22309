#!/usr/bin/env bash
# The browser: the demo bidding page (browser/demo/) served on 127.0.0.1 and
# used through the Paxlet extension and PaxletHost in Chromium, with a
# throw-away bidder profile and browser profile. With a display Chromium
# opens the page for you; without one the page is driven headless, its
# results printed and screenshots saved beside OUT: browser-demo.png (every
# section ending in a success) and browser-demo-refused-key.png (a key of the
# wrong form refused).
source "$(dirname "$0")/lib.sh" "$@"
need "$host_program" "$store" "$ukeyctl" "$out/libORVA_UKEY_P11.so" "$out/libORVA_UKEY_LIB.so"
python3 "$demo_dir/browser_demo.py" "$out" --screenshot "$(dirname "$out")/browser-demo.png"
