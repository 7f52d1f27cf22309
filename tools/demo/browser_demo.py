#!/usr/bin/env python3
"""The browser demo: serves the demo bidding page on 127.0.0.1, provisions a
throw-away bidder profile (an RSA certificate in the software provider, a
virtual USB key with SM2 certificates and a seal), installs the host manifest
into a throw-away Chromium profile with the extension loaded, and allows
development origins through the extension's options page.

With a display, Chromium opens the page for you and the demo waits until you
close the browser. Without one, the page is driven headless: each button's
result is printed, a screenshot is saved when a key of the wrong form has
been refused (FILE-refused-key.png) and one at the end, where every section
shows a success.

  browser_demo.py OUT_DIR [--screenshot FILE] [--headless]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "browser"))
import bidderprofile  # noqa: E402
import browserdriver  # noqa: E402


def click(tab, button, target, fill=None):
    """Fills inputs, clicks a button, waits for its result and returns the text shown."""
    script = "(async () => {"
    for field, value in (fill or {}).items():
        script += "document.getElementById(%r).value = %r;" % (field, value)
    script += ("const before = Number(document.body.dataset.done || 0);"
               "document.getElementById(%r).click();"
               "while (Number(document.body.dataset.done || 0) === before) await new Promise(r => setTimeout(r, 50));"
               "const facts = [...document.querySelectorAll('#sign-facts dt')].map(dt => "
               "'  ' + dt.textContent + ': ' + dt.nextElementSibling.textContent).join('\\n');"
               "const result = document.getElementById(%r).firstElementChild;"
               "return [result ? result.className : '', result ? result.textContent : '', facts];"
               "})()") % (button, target)
    kind, text, facts = tab.evaluate(script, timeout=120)
    return kind, text, facts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--screenshot", help="where to save the screenshot (default OUT_DIR/browser-demo.png)")
    parser.add_argument("--headless", action="store_true", help="headless even with a display")
    args = parser.parse_args()
    browserdriver.stop_on_sigterm()
    out_dir = os.path.abspath(args.out_dir)
    screenshot = os.path.abspath(args.screenshot or os.path.join(out_dir, "browser-demo.png"))
    if not browserdriver.browser_binary("chromium"):
        print("Chromium is not installed (apt-get install chromium): the browser step is left out.")
        return 0
    headless = args.headless or not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))

    with tempfile.TemporaryDirectory(prefix="paxlet-browser-demo-") as work:
        print("Throw-away bidder profile and browser profile under %s" % work)
        env = bidderprofile.provision(out_dir, work)
        if not headless:
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
                if os.environ.get(name):
                    env[name] = os.environ[name]
        www = os.path.join(work, "www")
        shutil.copytree(os.path.join(SOURCE, "browser", "demo"), www)
        shutil.copy(os.path.join(SOURCE, "browser", "paxlet.js"), www)
        server = browserdriver.PageServer(www)
        url = server.origin + "/index.html"
        print("The demo page: %s" % url)
        try:
            with browserdriver.launch("chromium", work, env, os.path.join(out_dir, "PaxletHost"),
                                      headless=headless) as browser:
                print("Host manifest: %s" % os.path.join(browser.profile, "NativeMessagingHosts",
                                                         "com.paxlet.host.json"))
                options = browserdriver.allow_development_origins(browser)
                print("Extension options: development origins (http://127.0.0.1) allowed")
                tab = browser.open(url)
                if not headless:
                    options.close()
                    print("Chromium shows the page. Try: subject 'Demo Bidder RSA', or 'Demo Bidder SM2 Sign'"
                          " with SM2 providers 'ORVA UKey'. Close the browser to end the demo.")
                    while browser.process.poll() is None:
                        time.sleep(0.5)
                    return 0
                tab.evaluate("(async () => { while (!document.body.dataset.ready)"
                             " await new Promise(r => setTimeout(r, 50)); })()")
                print("Page status: " + tab.evaluate("document.getElementById('status').textContent"))
                failures = 0

                def step(title, button, target, fill=None, expect="ok"):
                    nonlocal failures
                    kind, text, facts = click(tab, button, target, fill)
                    print("\n== %s\n%s" % (title, text))
                    if facts and button.startswith("select-sign"):
                        print(facts)
                    if kind != expect:
                        failures += 1
                        print("   (unexpected: %s)" % (kind or "no result"))

                step("SM2 certificate on the virtual USB key: select", "select-sign", "sign-cert-result",
                     {"sign-subject": bidderprofile.SM2_SIGN_CN, "sign-providers": bidderprofile.TOKEN_PROVIDER})
                step("SM2: sign", "do-sign", "sign-result")
                step("SM2: verify", "do-verify", "sign-result")
                step("A changed text does not verify", "do-verify", "sign-result",
                     {"sign-text": "Tender 2024-001: we offer 9,000,000 CNY."}, expect="error")
                step("RSA certificate of the software provider: select", "select-sign", "sign-cert-result",
                     {"sign-subject": bidderprofile.RSA_CN, "sign-providers": "",
                      "sign-text": "Tender 2024-001: we offer 1,000,000 CNY. 投标报价。"})
                step("RSA: sign", "do-sign", "sign-result")
                step("RSA: verify", "do-verify", "sign-result")
                step("Envelope: select the SM2 recipient on the key", "select-enc", "enc-result",
                     {"enc-subject": bidderprofile.SM2_ENC_CN, "enc-providers": bidderprofile.TOKEN_PROVIDER})
                step("Envelope: seal", "do-seal", "enc-result")
                step("Envelope: open", "do-open", "enc-result")
                step("Symmetric: generate an SM4 key", "do-genkey", "sym-result")
                step("Symmetric: encrypt", "do-symenc", "sym-result")
                step("Symmetric: decrypt", "do-symdec", "sym-result")
                step("A 3DES key of the wrong form is refused", "do-symdec", "sym-result",
                     {"sym-alg": "3DES"}, expect="error")
                # The refusal has a picture of its own; then the section is
                # brought back to a good state with the key's own algorithm.
                refused = os.path.splitext(screenshot)[0] + "-refused-key.png"
                os.makedirs(os.path.dirname(refused), exist_ok=True)
                tab.evaluate("document.getElementById('symmetric').scrollIntoView()")
                tab.screenshot(refused)
                print("Screenshot of the refusal: %s" % refused)
                step("Symmetric: the SM4 key decrypts again", "do-symdec", "sym-result", {"sym-alg": "SM4"})
                step("The seal picture from the key", "do-seal-image", "seal-result")
                # The screenshot shows the RSA signature verified, the facts
                # of its certificate, and every other section's last result,
                # each a success.
                click(tab, "do-verify", "sign-result")
                kinds = tab.evaluate("[...document.querySelectorAll('.result')].map(r =>"
                                     " r.firstElementChild ? r.firstElementChild.className : '')")
                if kinds != ["ok"] * len(kinds):
                    failures += 1
                    print("A section does not end in success: %s" % kinds)
                os.makedirs(os.path.dirname(screenshot), exist_ok=True)
                tab.screenshot(screenshot)
                print("\nScreenshot of the page: %s" % screenshot)
                if failures:
                    print("%d step(s) did not give the expected result" % failures)
                    return 1
        finally:
            server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
