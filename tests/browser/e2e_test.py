#!/usr/bin/env python3
"""End to end in a real browser: a page on 127.0.0.1 uses paxlet.js, the
extension and PaxletHost to sign, verify, seal and open envelopes with an
RSA certificate of the software provider and with SM2 certificates on a
virtual USB key; a page that is not allowed is refused before anything
reaches a host; two tabs, and a page and its frame, keep separate
selections with a host each; a sandboxed frame is refused.

  e2e_test.py chromium|firefox OUT_DIR
Exit status 0: all passed; 1: a case failed; 77: the browser is not installed.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bidderprofile  # noqa: E402
import browserdriver  # noqa: E402

SKIP = 77
MESSAGE = "Tender 2024-001: we offer 1,000,000 CNY. 投标报价，保密。"
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Paxlet test page</title>
<script src="/paxlet.js"></script>
<script>
// In a frame: runs a page-library call the parent asks for and answers it.
window.addEventListener("message", async (event) => {
  if (!event.data || !event.data.test) return;
  const answer = await paxlet[event.data.test](...event.data.args)
    .then(v => ({ok: v}), e => ({error: {code: e.code, message: e.message}}));
  event.source.postMessage({seq: event.data.seq, answer}, "*");
});
</script></head><body><p>Paxlet test page</p></body></html>
"""
# In the parent page: adds a frame and a function that calls paxlet in it.
ADD_FRAME = """(async () => {
  const frame = document.createElement("iframe");
  frame.id = %(id)s;
  if (%(sandbox)s) frame.sandbox = "allow-scripts";
  const loaded = new Promise(resolve => frame.onload = resolve);
  frame.src = %(url)s;
  document.body.appendChild(frame);
  await loaded;
  window.frameCall = window.frameCall || ((id, test, args) => new Promise(resolve => {
    const seq = Math.random();
    const listener = (event) => {
      if (event.data && event.data.seq === seq) { removeEventListener("message", listener); resolve(event.data.answer); }
    };
    addEventListener("message", listener);
    document.getElementById(id).contentWindow.postMessage({test, args, seq}, "*");
  }));
  return true;
})()"""


class Failures:
    def __init__(self):
        self.failed = []

    def check(self, name, condition, detail=""):
        print("%s %s%s" % ("PASS" if condition else "FAIL", name, "" if condition else ": " + str(detail)[:600]),
              flush=True)
        if not condition:
            self.failed.append(name)


def call(tab, name, *args):
    """A page-library call in the page: {"ok": result} or {"error": {...}}."""
    return tab.evaluate(
        "paxlet.%s(...%s).then(v => ({ok: v}), e => ({error: {name: e.name, code: e.code, "
        "errorcode: e.errorcode === undefined ? null : e.errorcode, message: e.message}}))"
        % (name, json.dumps(list(args))), timeout=120)


def host_count(work):
    """PaxletHost processes started by this run's browser."""
    needle = ("%s=%s" % (browserdriver.MARKER, work)).encode()
    count = 0
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.path.basename(os.readlink("/proc/%s/exe" % pid)) == "PaxletHost":
                with open("/proc/%s/environ" % pid, "rb") as f:
                    count += needle in f.read().split(b"\0")
        except OSError:
            pass
    return count


def wait_for(predicate, seconds=15):
    return bool(browserdriver.poll_until(predicate, seconds))


def openssl_verifies(signature_b64, message, work):
    sig, content = os.path.join(work, "sig.der"), os.path.join(work, "content.txt")
    with open(sig, "wb") as f:
        f.write(base64.b64decode(signature_b64))
    with open(content, "wb") as f:
        f.write(message.encode("utf-8"))
    result = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig,
                             "-content", content, "-noverify", "-out", os.devnull], capture_output=True, timeout=30)
    return result.returncode == 0


def run(kind, out_dir, work):
    t = Failures()
    env = bidderprofile.provision(out_dir, work)
    trace = os.path.join(work, "host-trace.log")
    env.update({"PAXLET_TRACE_FLAGS": "f", "PAXLET_TRACE_FILE": trace})
    www = os.path.join(work, "www")
    os.makedirs(www)
    with open(os.path.join(www, "page.html"), "w") as f:
        f.write(PAGE)
    with open(os.path.join(browserdriver.SOURCE, "browser", "paxlet.js")) as src, \
            open(os.path.join(www, "paxlet.js"), "w") as dst:
        dst.write(src.read())
    server = browserdriver.PageServer(www)
    page_url = server.origin + "/page.html"
    try:
        # Firefox suspends an idle background script after 30 s; made 2 s
        # here, the test sees that an open page keeps it and its host.
        options = {"prefs": {"extensions.background.idle.timeout": 2000}} if kind == "firefox" else {}
        with browserdriver.launch(kind, work, env, os.path.join(out_dir, "PaxletHost"), **options) as browser:
            start = time.monotonic()
            first = browser.open(page_url, first=True) if kind == "firefox" else browser.open(page_url)

            # 1. Nothing allowed yet: the page learns the extension is there,
            # its calls are refused, and no host is ever started.
            probe = first.evaluate("paxlet.probe()")
            t.check("probe: installed, origin not allowed", probe == {"installed": True, "allowed": False}, probe)
            for name, args in (("SelectSignCert", ["", "", "", ""]), ("GetLastErrorDesc", [])):
                answer = call(first, name, *args)
                error = answer.get("error") or {}
                t.check("%s from a page not allowed is rejected: origin not allowed" % name,
                        error.get("code") == "ORIGIN_NOT_ALLOWED" and "origin not allowed" in error.get("message", "")
                        and server.origin in error.get("message", ""), answer)
            t.check("no host started for a page not allowed (trace log empty)",
                    (not os.path.exists(trace) or os.path.getsize(trace) == 0) and host_count(work) == 0,
                    open(trace).read()[:300] if os.path.exists(trace) else "")

            # 2. The options page: an https site is normalised, an http one
            # refused; development origins turned on.
            options = browser.open(browser.options_url())
            stored = options.evaluate(
                "(async () => {"
                " const api = globalThis.browser ?? chrome;"
                " while (!document.body.dataset.ready) await new Promise(r => setTimeout(r, 20));"
                " const status = document.getElementById('status');"
                " const input = document.getElementById('site');"
                " const settled = async (before) => { while (status.textContent === before)"
                "   await new Promise(r => setTimeout(r, 20)); };"
                " input.value = 'http://evil.example'; document.querySelector('#add button').click();"
                " await settled('');"
                " const refused = status.className;"
                " let before = status.textContent;"
                " input.value = ' https://Bidding.Example:443/tender?id=1 '; document.querySelector('#add button').click();"
                " await settled(before);"
                " before = status.textContent;"
                " document.getElementById('dev').click();"
                " await settled(before);"
                " return {refused, stored: await api.storage.local.get(null)};"
                "})()")
            t.check("options page stores normalised https origins, refuses http ones, turns on development origins",
                    stored == {"refused": "error", "stored": {"origins": ["https://bidding.example"],
                                                              "developmentOrigins": True}}, stored)
            # The origin rules themselves, as the extension has them, on a table.
            settings = {"origins": ["https://bidding.example"], "developmentOrigins": True}
            cases = [
                ("https://bidding.example", settings, True),
                ("https://bidding.example:8443", settings, False),
                ("http://bidding.example", settings, False),
                ("https://sub.bidding.example", settings, False),
                ("http://localhost:8080", settings, True),
                ("http://127.0.0.1", settings, True),
                ("http://localhost:8080", dict(settings, developmentOrigins=False), False),
                ("https://localhost", settings, False),
                ("http://localhost.evil.example", settings, False),
                ("http://127.0.0.1.evil.example", settings, False),
                ("http://[::1]:8080", settings, False),
                ("http://127.0.0.2", settings, False),
                ("null", settings, False),
                ("", settings, False),
            ]
            got = options.evaluate("%s.map(([o, s]) => PaxletPolicy.isAllowed(o, s))"
                                   % json.dumps([[o, st] for o, st, _ in cases]))
            wrong = [(o, st["developmentOrigins"], g) for (o, st, want), g in zip(cases, got) if g != want]
            t.check("origin rules: %d cases" % len(cases), not wrong, wrong)
            sites = [("https://Bidding.Example:443/x?y", "https://bidding.example"),
                     ("https://bidding.example:8443", "https://bidding.example:8443"),
                     ("http://bidding.example", None), ("https://user:pw@bidding.example", None),
                     ("bidding.example", None), ("javascript:alert(1)", None), ("https://xn--fsq.example", "https://xn--fsq.example")]
            got = options.evaluate("%s.map(PaxletPolicy.normalizeSite)" % json.dumps([x for x, _ in sites]))
            wrong = [(x, g) for (x, want), g in zip(sites, got) if g != want]
            t.check("site normalisation: %d cases" % len(sites), not wrong, wrong)
            merged = options.evaluate("PaxletPolicy.merge({origins: ['https://a.example', 'http://b.example']},"
                                      " {origins: ['https://c.example/x'], developmentOrigins: true})")
            t.check("user and administrator settings add up; http entries are dropped",
                    merged == {"origins": ["https://a.example", "https://c.example"], "developmentOrigins": True},
                    merged)

            probe = first.evaluate("paxlet.probe(5000)")
            t.check("probe: development origin now allowed", probe == {"installed": True, "allowed": True}, probe)

            # 3. RSA certificate of the software provider.
            rsa = first
            answer = call(rsa, "SelectSignCert", bidderprofile.RSA_CN, "", "", "")
            t.check("RSA: SelectSignCert", answer == {"ok": True}, answer)
            answer = call(rsa, "GetSignCertInfo", "SubjectCN")
            t.check("RSA: GetSignCertInfo(SubjectCN)", answer == {"ok": bidderprofile.RSA_CN}, answer)
            signature = call(rsa, "SignMsgPKCS7", MESSAGE, "SHA-256", False).get("ok")
            t.check("RSA: SignMsgPKCS7 gives a signature openssl verifies",
                    isinstance(signature, str) and openssl_verifies(signature, MESSAGE, work), signature)
            answer = call(rsa, "VerifyMsgSignaturePKCS7Detached", signature or "", MESSAGE)
            t.check("RSA: VerifyMsgSignaturePKCS7Detached", answer == {"ok": True}, answer)
            answer = call(rsa, "VerifyMsgSignaturePKCS7Detached", signature or "", MESSAGE + " (changed)")
            described = call(rsa, "GetLastErrorDesc")
            error = answer.get("error") or {}
            t.check("RSA: a changed message fails with errorcode 0x80090006 and GetLastErrorDesc's text",
                    error.get("code") == "HOST_ERROR" and error.get("errorcode") == -2146893818
                    and error.get("name") == "PaxletError" and error.get("message")
                    and error.get("message") == described.get("ok"), [answer, described])
            answer = call(rsa, "SelectEncryptCert", bidderprofile.RSA_CN, "", "", "")
            envelope = call(rsa, "EncryptMsgCMSEnvelope", MESSAGE, "3DES").get("ok")
            opened = call(rsa, "DecryptMsgCMSEnvelope", envelope or "", "")
            t.check("RSA: seal and open an envelope",
                    answer == {"ok": True} and isinstance(envelope, str) and opened == {"ok": MESSAGE},
                    [answer, envelope, opened])
            t.check("the host's trace log records the requests of an allowed page",
                    os.path.exists(trace) and "SelectSignCert" in open(trace, errors="replace").read())

            # 4. SM2 certificates on the virtual USB key.
            provider = bidderprofile.TOKEN_PROVIDER
            answer = call(rsa, "SelectSignCert", bidderprofile.SM2_SIGN_CN, "", "", provider)
            info = call(rsa, "GetSignCertInfo", "SubjectCN")
            t.check("SM2 key: SelectSignCert", answer == {"ok": True} and info == {"ok": bidderprofile.SM2_SIGN_CN},
                    [answer, info])
            answer = call(rsa, "SignMsgPKCS7", MESSAGE, "SM3", False)
            signature = answer.get("ok")
            verified = call(rsa, "VerifyMsgSignaturePKCS7Detached", signature or "", MESSAGE)
            t.check("SM2 key: sign and verify", isinstance(signature, str) and verified == {"ok": True},
                    [answer, verified])
            answer = call(rsa, "SelectEncryptCert", bidderprofile.SM2_ENC_CN, "", "", provider)
            envelope = call(rsa, "EncryptMsgCMSEnvelope", MESSAGE, "").get("ok")
            opened = call(rsa, "DecryptMsgCMSEnvelope", envelope or "", provider)
            t.check("SM2 key: seal and open an envelope",
                    answer == {"ok": True} and isinstance(envelope, str) and opened == {"ok": MESSAGE},
                    [answer, envelope, opened])

            if kind == "firefox":
                # Time passing is what is tested: well past the idle time-out
                # (2 s, set above) with no call from the page.
                time.sleep(5)
                info = call(rsa, "GetSignCertInfo", "SubjectCN")
                t.check("the selection outlasts the background script's idle time-out",
                        info == {"ok": bidderprofile.SM2_SIGN_CN}, info)

            # 5. A request above the frame limit never leaves the extension;
            # one just below it does.
            key = call(rsa, "GenSymKey", "SM4").get("ok") or ""
            big = call(rsa, "SymEncryptMessage", "x" * 1048576, "SM4", key)
            fits = rsa.evaluate("paxlet.SymEncryptMessage('x'.repeat(1000), 'SM4', %s).then(v => typeof v)"
                                % json.dumps(key))
            t.check("a request above 1 MiB is refused in the extension (MESSAGE_TOO_LARGE)",
                    (big.get("error") or {}).get("code") == "MESSAGE_TOO_LARGE" and fits == "string", [big, fits])
            answer = call(rsa, "SignMsgPKCS7", MESSAGE, "SHA-256")
            t.check("a wrong number of arguments is refused by the library",
                    (answer.get("error") or {}).get("code") == "BAD_REQUEST", answer)

            # 6. Two tabs, two hosts, two selections; closing a tab ends its host.
            second = browser.open(page_url)
            answer = call(second, "SelectSignCert", bidderprofile.RSA_CN, "", "", "")
            mine = call(second, "GetSignCertInfo", "SubjectCN")
            other = call(rsa, "GetSignCertInfo", "SubjectCN")
            t.check("two tabs keep separate selections",
                    answer == {"ok": True} and mine == {"ok": bidderprofile.RSA_CN}
                    and other == {"ok": bidderprofile.SM2_SIGN_CN}, [answer, mine, other])
            t.check("one host per page", wait_for(lambda: host_count(work) == 2), host_count(work))
            second.close()
            t.check("closing a page ends its host", wait_for(lambda: host_count(work) == 1), host_count(work))

            # 7. Frames: a frame of another allowed origin has its own host
            # and selection; a sandboxed frame (opaque origin) is refused.
            frame_url = page_url.replace("127.0.0.1", "localhost")
            rsa.evaluate(ADD_FRAME % {"id": '"other"', "sandbox": "false", "url": json.dumps(frame_url)})
            rsa.evaluate(ADD_FRAME % {"id": '"sandboxed"', "sandbox": "true", "url": json.dumps(page_url)})
            frame_call = lambda frame, name, *args: rsa.evaluate(
                "frameCall(%s, %s, %s)" % (json.dumps(frame), json.dumps(name), json.dumps(list(args))), timeout=120)
            answer = frame_call("other", "SelectSignCert", bidderprofile.RSA_CN, "", "", "")
            mine = frame_call("other", "GetSignCertInfo", "SubjectCN")
            top = call(rsa, "GetSignCertInfo", "SubjectCN")
            t.check("a frame of another allowed origin keeps its own selection",
                    answer == {"ok": True} and mine == {"ok": bidderprofile.RSA_CN}
                    and top == {"ok": bidderprofile.SM2_SIGN_CN}, [answer, mine, top])
            t.check("one host per frame", wait_for(lambda: host_count(work) == 2), host_count(work))
            # The browsers run no content script in an opaque-origin frame
            # (the page library finds no extension); were one to run there,
            # the background script would refuse the origin "null".
            answer = frame_call("sandboxed", "SelectSignCert", "", "", "", "")
            t.check("a sandboxed frame (opaque origin) gets no service and starts no host",
                    (answer.get("error") or {}).get("code") in ("NOT_INSTALLED", "ORIGIN_NOT_ALLOWED")
                    and host_count(work) == 2, [answer, host_count(work)])
            rsa.evaluate("document.getElementById('other').remove()")
            t.check("removing a frame ends its host", wait_for(lambda: host_count(work) == 1), host_count(work))

            # 8. An answer above 1 MiB ends the host (it cannot send it): the
            # call fails as disconnected, and the next call gets a new host,
            # which knows nothing of the old one's selection.
            key = call(rsa, "GenSymKey", "SM4").get("ok") or ""
            answer = rsa.evaluate("paxlet.SymEncryptMessage('y'.repeat(800000), 'SM4', %s)"
                                  ".then(v => ({ok: v.length}), e => ({error: e.code}))" % json.dumps(key),
                                  timeout=120)
            after = call(rsa, "GetSignCertInfo", "SubjectCN")
            t.check("an answer above 1 MiB ends the host: HOST_DISCONNECTED, then a fresh host",
                    answer == {"error": "HOST_DISCONNECTED"} and (after.get("error") or {}).get("errorcode")
                    == -1610145791 and host_count(work) == 1, [answer, after, host_count(work)])

            # 9. Turning development origins off again: the page loses its
            # host at once and its next call is refused.
            options.evaluate("(async () => { const api = globalThis.browser ?? chrome;"
                             " const dev = document.getElementById('dev');"
                             " if (!dev.checked) throw new Error('the options page lost the switch');"
                             " dev.click();"
                             " while ((await api.storage.local.get('developmentOrigins')).developmentOrigins)"
                             "   await new Promise(r => setTimeout(r, 20)); })()")
            t.check("an origin no longer allowed loses its host", wait_for(lambda: host_count(work) == 0),
                    host_count(work))
            answer = call(rsa, "GetLastErrorDesc")
            t.check("and its next call is refused: origin not allowed",
                    (answer.get("error") or {}).get("code") == "ORIGIN_NOT_ALLOWED" and host_count(work) == 0,
                    [answer, host_count(work)])
            print("browser session: %.1f s" % (time.monotonic() - start), flush=True)
    finally:
        server.close()
    return t.failed


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("chromium", "firefox"):
        sys.exit(__doc__)
    kind, out_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    browserdriver.stop_on_sigterm()
    if not browserdriver.browser_binary(kind):
        print("SKIP: %s is not installed (apt-get install %s)" %
              (browserdriver.CHROMIUM_BINARY if kind == "chromium" else browserdriver.FIREFOX_BINARY,
               "chromium" if kind == "chromium" else "firefox-esr"))
        return SKIP
    with tempfile.TemporaryDirectory(prefix="paxlet-%s-" % kind) as work:
        try:
            failed = run(kind, out_dir, work)
        except Exception as e:
            log = os.path.join(work, kind + ".log")
            if os.path.exists(log):
                sys.stdout.write(open(log, errors="replace").read()[-3000:])
            print("FAIL %s session: %s" % (kind, e))
            return 1
    if failed:
        print("%d failed: %s" % (len(failed), ", ".join(failed)))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
