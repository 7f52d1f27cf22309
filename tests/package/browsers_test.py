#!/usr/bin/env python3
"""The installed package in real browsers, with nothing loaded by the test.

  browsers_test.py WORK VERSION UPGRADE_DEB UPGRADE_VERSION

Runs as root with the package (VERSION) installed. In fresh profiles,
Chromium (through Debian's launcher, with a window on a private X server)
and Firefox ESR must find the extension the package installed, enabled; a
page served over https on 127.0.0.1 (a test authority each profile trusts)
whose origin the administrator's policy file allows selects a certificate,
signs and verifies through the installed PaxletHost, and a page of another
origin is refused. The user allows a second site in the options page.
Then UPGRADE_DEB is installed over the package: the same profiles get the
new version under the same ID and the user's site still works. Then the
package is purged and the next start of each profile has no extension.
The policy files written here are removed at the end.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "browser"))
import bidderprofile  # noqa: E402
import browserdriver  # noqa: E402
from e2e_test import Failures, call, openssl_verifies, wait_for  # noqa: E402

LIBDIR = "/usr/lib/paxlet"
BROWSER_DIR = "/usr/share/paxlet/browser"
FIREFOX_ID = browserdriver.FIREFOX_EXTENSION_ID
CHROMIUM_POLICY = "/etc/chromium/policies/managed/paxlet-package-test.json"
FIREFOX_POLICY = "/usr/lib/firefox-esr/distribution/policies.json"
MESSAGE = "Tender 2026-031: we offer 1,000,000 CNY."
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bidding page</title>
<script src="/paxlet.js"></script></head><body><p>Bidding page</p></body></html>
"""


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=300, **kwargs).stdout


def make_tls(folder):
    """A test authority and a certificate for 127.0.0.1 it issued."""
    p = lambda name: os.path.join(folder, name)
    os.makedirs(folder)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", p("ca.key"),
         "-out", p("ca.pem"), "-subj", "/CN=Paxlet package test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"),
         "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"])
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem")])
    return p("ca.pem"), (p("server.pem"), p("server.key"))


def trust(nssdb, ca):
    """Adds the test authority to an NSS database (created when missing)."""
    os.makedirs(nssdb, exist_ok=True)
    if not os.path.exists(os.path.join(nssdb, "cert9.db")):
        run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"])
    run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "Paxlet package test CA", "-t", "C,,", "-i", ca])


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()  # written once the server takes clients
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Policies:
    """The administrator's files that allow one origin, and their removal."""

    def __init__(self, chromium_id, origin):
        self.made = []
        self.saved = None
        self.write(CHROMIUM_POLICY, {"3rdparty": {"extensions": {chromium_id: {"origins": [origin]}}}})
        if os.path.exists(FIREFOX_POLICY):
            self.saved = open(FIREFOX_POLICY, "rb").read()
        self.write(FIREFOX_POLICY, {"policies": {"3rdparty": {"Extensions": {FIREFOX_ID: {"origins": [origin]}}}}})

    def write(self, path, value):
        folder = os.path.dirname(path)
        missing = []
        while not os.path.isdir(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        for folder in reversed(missing):
            os.mkdir(folder)
        self.made.append((path, missing))
        with open(path, "w") as f:
            json.dump(value, f)

    def remove(self):
        for path, folders in self.made:
            if path == FIREFOX_POLICY and self.saved is not None:
                with open(path, "wb") as f:
                    f.write(self.saved)
            elif os.path.exists(path):
                os.remove(path)
            for folder in folders:
                os.rmdir(folder)


class Session:
    """What the three stages share: the pages, the bidder, the profiles."""

    def __init__(self, work, chromium_id):
        self.work = work
        self.chromium_id = chromium_id
        self.t = Failures()
        self.env = bidderprofile.provision(LIBDIR, os.path.join(work, "bidder"))
        self.ca, tls = make_tls(os.path.join(work, "tls"))
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "page.html"), "w") as f:
            f.write(PAGE)
        shutil.copy(os.path.join(BROWSER_DIR, "paxlet.js"), www)
        # Three origins on 127.0.0.1: the administrator's, the user's and
        # one nobody allowed.
        self.servers = [browserdriver.PageServer(www, tls=tls) for _ in range(3)]
        self.admin_site, self.user_site, self.other_site = (s.origin for s in self.servers)
        self.xvfb = Xvfb()
        self.policies = Policies(chromium_id, self.admin_site)

    def close(self):
        self.policies.remove()
        for server in self.servers:
            server.close()
        self.xvfb.close()

    def chromium(self, expect_extension=True):
        env = dict(self.env, DISPLAY=self.xvfb.display)
        browser = browserdriver.Chromium(self.work, env, None, extension=None, headless=False,
                                         binary="/usr/bin/chromium", extension_id=self.chromium_id,
                                         expect_extension=expect_extension)
        trust(os.path.join(browser.home, ".pki", "nssdb"), self.ca)
        return self._start(browser)

    def firefox(self):
        # The browser's defaults for add-on scopes and signatures: the test
        # changes nothing that decides whether the add-on is installed.
        # Marionette would otherwise write its own preferences for
        # automation into the profile (among them extensions.enabledScopes
        # without the system scope), and the next start would obey them.
        browser = browserdriver.Firefox(self.work, self.env, None, extension=False, accept_insecure_certs=False,
                                        prefs={"xpinstall.signatures.required": None,
                                               "extensions.autoDisableScopes": None,
                                               "remote.prefs.recommended": False})
        trust(browser.profile, self.ca)
        return self._start(browser)

    @staticmethod
    def _start(browser):
        try:
            return browser.start()
        except Exception:
            browser.close()
            raise

    def chromium_versions(self):
        """The versions of the extension in the Chromium profile."""
        folder = os.path.join(self.work, "chromium-profile", "Default", "Extensions", self.chromium_id)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def open_page(self, browser, origin, first=False):
        url = origin + "/page.html"
        # Firefox's first page goes into the window it opened with.
        tab = browser.open(url, first=True) if first and browser.kind == "firefox" else browser.open(url)
        # paxlet.js loaded: the page's certificate was trusted.
        self.t.check("%s: %s loads over https" % (browser.kind, origin), tab.evaluate("typeof paxlet") == "object")
        return tab

    def signs(self, browser, tab, what, settle=0):
        """settle: seconds the page may have to wait for the browser to hand
        the extension its policy (Chromium does it some seconds after it
        installed the extension)."""
        name = "%s: %s" % (browser.kind, what)
        start = time.monotonic()
        wait_for(lambda: tab.evaluate("paxlet.probe(5000)")["allowed"], settle)
        probe = tab.evaluate("paxlet.probe(5000)")
        self.t.check(name + ": allowed (after %.1f s)" % (time.monotonic() - start),
                     probe == {"installed": True, "allowed": True}, probe)
        selected = call(tab, "SelectSignCert", bidderprofile.RSA_CN, "", "", "")
        signature = call(tab, "SignMsgPKCS7", MESSAGE, "SHA-256", False).get("ok")
        verified = call(tab, "VerifyMsgSignaturePKCS7Detached", signature or "", MESSAGE)
        self.t.check(name + ": selects a certificate, signs (openssl verifies) and verifies",
                     selected == {"ok": True} and isinstance(signature, str)
                     and openssl_verifies(signature, MESSAGE, self.work) and verified == {"ok": True},
                     [selected, signature, verified])

    def refused(self, browser, tab):
        name = "%s: a page of another origin" % browser.kind
        probe = tab.evaluate("paxlet.probe(5000)")
        answer = call(tab, "SelectSignCert", bidderprofile.RSA_CN, "", "", "")
        self.t.check(name + " is refused", probe == {"installed": True, "allowed": False}
                     and (answer.get("error") or {}).get("code") == "ORIGIN_NOT_ALLOWED", [probe, answer])

    def installed(self, version):
        for kind in ("chromium", "firefox"):
            with (self.chromium() if kind == "chromium" else self.firefox()) as browser:
                if kind == "chromium":
                    present = self.chromium_versions() == [version + "_0"]
                    detail = self.chromium_versions()
                else:
                    detail = browser.addon()
                    present = detail == {"version": version, "active": True, "scope": 8}  # the system scope
                self.t.check("%s: the package's extension %s is installed and enabled" % (kind, version),
                             present, detail)
                self.signs(browser, self.open_page(browser, self.admin_site, first=True),
                           "the administrator's site", settle=30)
                self.refused(browser, self.open_page(browser, self.other_site))
                browserdriver.allow_site(browser, self.user_site)
                self.signs(browser, self.open_page(browser, self.user_site), "a site the user allowed")

    def upgraded(self, version):
        for kind in ("chromium", "firefox"):
            # An installed extension's service worker starts only when an
            # event needs it: the version is what shows the upgrade.
            with (self.chromium(expect_extension=False) if kind == "chromium" else self.firefox()) as browser:
                if kind == "chromium":
                    # The old version's folder may stay a while (Chromium
                    # removes it later); the new one must be there.
                    upgraded = wait_for(lambda: version + "_0" in self.chromium_versions(), 60)
                    detail = self.chromium_versions()
                    options = browser.open(browser.options_url())
                    running = options.evaluate("chrome.runtime.getManifest().version")
                    upgraded = upgraded and running == version
                else:
                    upgraded = wait_for(lambda: browser.addon() == {"version": version, "active": True, "scope": 8},
                                        60)
                    detail = browser.addon()
                self.t.check("%s: upgraded in place to %s with the same ID" % (kind, version), upgraded, detail)
                self.signs(browser, self.open_page(browser, self.user_site, first=True),
                           "the user's site after the upgrade")

    def removed(self):
        external = "/usr/lib/chromium/extensions"
        self.t.check("the purge removed %s" % external, not os.path.exists(external))
        for kind in ("chromium", "firefox"):
            if kind == "chromium":
                with self.chromium(expect_extension=False) as browser:
                    gone = wait_for(lambda: not self.chromium_versions() and not any(
                        self.chromium_id in t.get("url", "") for t in browser.send("Target.getTargets")["targetInfos"]),
                        60)
                    self.t.check("chromium: the extension is gone at the next start", gone, self.chromium_versions())
                # Chromium run as root (as here) makes the folder, empty,
                # when it looks for external extensions; a user's cannot.
                if os.path.isdir(external) and not os.listdir(external):
                    os.rmdir(external)
            else:
                with self.firefox() as browser:
                    self.t.check("firefox: the add-on is gone at the next start",
                                 wait_for(lambda: browser.addon() is None, 60), browser.addon())


def main():
    work, version, upgrade_deb, upgrade_version = sys.argv[1:5]
    browserdriver.stop_on_sigterm()
    # The ID from the installed manifest's key; every file that names the
    # extension must agree with it.
    with open(os.path.join(BROWSER_DIR, "extension-chromium", "manifest.json")) as f:
        digest = hashlib.sha256(base64.b64decode(json.load(f)["key"])).hexdigest()[:32]
    chromium_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
    session = Session(work, chromium_id)
    try:
        t = session.t
        for folder in ("/usr/lib/chromium/extensions", "/opt/google/chrome/extensions"):
            path = os.path.join(folder, chromium_id + ".json")
            external = json.load(open(path)) if os.path.exists(path) else None
            t.check("%s names the installed .crx, version %s" % (path, version),
                    external == {"external_crx": BROWSER_DIR + "/paxlet.crx", "external_version": version}, external)
        for folder in ("/etc/chromium/native-messaging-hosts", "/etc/opt/chrome/native-messaging-hosts"):
            host = json.load(open(os.path.join(folder, "com.paxlet.host.json")))
            t.check("%s allows chrome-extension://%s/" % (folder, chromium_id),
                    host.get("allowed_origins") == ["chrome-extension://%s/" % chromium_id]
                    and host.get("path") == LIBDIR + "/PaxletHost", host)
        print("== the package's extension in fresh profiles (ID %s)" % chromium_id, flush=True)
        session.installed(version)
        print("== upgrading to %s" % upgrade_version, flush=True)
        print(run(["dpkg", "-i", upgrade_deb]))
        session.upgraded(upgrade_version)
        print("== purging", flush=True)
        print(run(["dpkg", "--purge", "paxlet"]))
        session.removed()
    finally:
        session.close()
    if session.t.failed:
        print("%d failed: %s" % (len(session.t.failed), ", ".join(session.t.failed)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
