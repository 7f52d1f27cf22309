"""Drives Debian's Chromium and Firefox ESR with the Paxlet extension loaded,
for the end-to-end tests, the benchmark and the demo. Standard library only.

- Chromium: the package's binary itself, headless, spoken to over the
  DevTools pipe (--remote-debugging-pipe: NUL-terminated JSON on fds 3/4).
- Firefox: headless with --marionette, spoken to over the Marionette
  protocol (length-prefixed JSON over TCP on the port it writes into the
  profile); the unsigned extension is installed as a temporary add-on.

Everything lives under one throw-away folder (HOME, profiles, host
manifests); the browser is started in a session of its own and every
process carrying this run's marker in its environment is killed at the end.
"""
import base64
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
EXTENSION = os.path.join(SOURCE, "browser", "extension")
INSTALLER = os.path.join(SOURCE, "browser", "paxlet-install-browser")
CHROMIUM_BINARY = "/usr/lib/chromium/chromium"
FIREFOX_BINARY = "/usr/lib/firefox-esr/firefox-esr"
CHROMIUM_EXTENSION_ID = "henbeephknpnpklbcflmpcnhghciblmb"
FIREFOX_EXTENSION_ID = "extension@paxlet"
# Fixed so the options page has a known address in Firefox too.
FIREFOX_EXTENSION_UUID = "6f1d7d0e-3b1c-4a51-9f7a-5a8c1e2b7c40"
MARKER = "PAXLET_BROWSER_RUN"


class BrowserError(Exception):
    pass


def poll_until(ready, timeout):
    """Calls ready() until it returns something true and returns that: at
    once, then after pauses growing from 10 ms to 200 ms; None when
    `timeout` seconds pass first (ready() is called one last time then)."""
    deadline = time.monotonic() + timeout
    pause = 0.01
    while True:
        value = ready()
        if value:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        time.sleep(min(pause, left))
        pause = min(pause * 2, 0.2)


def wait_until(ready, what, timeout):
    """poll_until, raising BrowserError that names what it waited for when
    the time runs out."""
    value = poll_until(ready, timeout)
    if not value:
        raise BrowserError("gave up after %g s waiting for %s" % (timeout, what))
    return value


def browser_binary(kind):
    path = CHROMIUM_BINARY if kind == "chromium" else FIREFOX_BINARY
    return path if os.access(path, os.X_OK) else None


def firefox_extension(work):
    """The extension folder as Firefox loads it: the same scripts, Firefox's manifest."""
    folder = os.path.join(work, "extension-firefox")
    shutil.copytree(EXTENSION, folder, ignore=shutil.ignore_patterns("manifest*.json"))
    shutil.copy(os.path.join(EXTENSION, "manifest.firefox.json"), os.path.join(folder, "manifest.json"))
    return folder


def _die_with_parent():
    """In the child before exec: the kernel kills the browser if the script
    driving it dies (even by SIGKILL, e.g. a test time-out); the browser's
    own children and the hosts (end of input) follow it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop_on_sigterm():
    """A SIGTERM ends the script through its clean-up code (the browser and
    the temporary folder), as Ctrl-C does."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PageServer:
    """Serves a folder on 127.0.0.1 (a port of its own) in a thread, over
    https when given a certificate and its key (PEM files)."""

    def __init__(self, folder, isolated=False, tls=None):
        # isolated: cross-origin isolation headers, which give the page
        # Chromium's finest performance.now() (the benchmark wants it).
        handler_class = _IsolatedHandler if isolated else _QuietHandler
        handler = lambda *a, **k: handler_class(*a, directory=folder, **k)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            # The handshake happens in the request's thread, on its first
            # read, so a connection that stalls holds up no other.
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                     do_handshake_on_connect=False)
            scheme = "https"
        self.origin = "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


class _IsolatedHandler(_QuietHandler):
    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        super().end_headers()


def kill_marked(marker_value):
    """Kills every process whose environment carries this run's marker: the
    browser, its helpers and the hosts it started."""
    needle = ("%s=%s" % (MARKER, marker_value)).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    os.kill(int(pid), signal.SIGKILL)
        except (OSError, ProcessLookupError):
            pass


class Browser:
    """Common part: the process, its environment and clean-up."""

    def __init__(self, kind, work, env, timeout, headless=True):
        self.kind = kind
        self.work = work
        self.timeout = timeout
        self.home = os.path.join(work, kind + "-home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(env)
        self.env.update({"HOME": self.home, MARKER: work, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
                         "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                         "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
                         "XDG_DATA_HOME": os.path.join(self.home, ".local", "share")})
        self.headless = headless
        if headless:
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
                self.env.pop(name, None)
        self.process = None
        self.log = open(os.path.join(work, kind + ".log"), "wb")

    def install_host_manifest(self, host, extra=()):
        result = subprocess.run([INSTALLER, "--host", host, "--browser", self.kind, *extra],
                                env=self.env, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise BrowserError("paxlet-install-browser failed: " + result.stdout + result.stderr)

    def close(self):
        try:
            self.quit()
        except Exception:
            pass
        if self.process:
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except OSError:
                pass
        kill_marked(self.work)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Chromium(Browser):
    """extension=None starts Chromium with no extension loaded by us (the
    installed package's must come by itself); binary may be Debian's
    launcher /usr/bin/chromium, which execs the browser with the same
    descriptors."""

    def __init__(self, work, env, host, extension=EXTENSION, timeout=60, headless=True,
                 binary=CHROMIUM_BINARY, extension_id=CHROMIUM_EXTENSION_ID, expect_extension=True):
        super().__init__("chromium", work, env, timeout, headless)
        self.binary = binary
        self.extension_id = extension_id
        self.expect_extension = expect_extension
        self.profile = os.path.join(work, "chromium-profile")
        os.makedirs(self.profile, exist_ok=True)
        self.extension = extension
        # Chromium with --user-data-dir reads host manifests only from there.
        if host:
            self.install_host_manifest(host, ["--chromium-user-data-dir", self.profile])
        self.next_id = 0
        self.answers = {}
        self.cond = threading.Condition()
        self.buffer = b""

    def start(self):
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()

        def child_fds():
            # Keep the two ends clear of each other while moving them to 3 and 4.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
            _die_with_parent()

        load = ["--load-extension=" + self.extension, "--disable-extensions-except=" + self.extension] \
            if self.extension else []
        args = [self.binary, *(["--headless=new"] if self.headless else []), "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-breakpad",
                "--disable-features=Translate,MediaRouter,OptimizationHints,DisableLoadExtensionCommandLineSwitch",
                "--user-data-dir=" + self.profile, *load, "--remote-debugging-pipe",
                "--window-size=1100,1300", "about:blank"]
        self.process = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log, preexec_fn=child_fds, pass_fds=(3, 4),
                                        start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.out = os.fdopen(to_browser_w, "wb", buffering=0)
        self.inp = os.fdopen(from_browser_r, "rb", buffering=0)
        threading.Thread(target=self._reader, daemon=True).start()
        self.send("Browser.getVersion")
        if self.expect_extension:
            self._wait_extension()
        return self

    def _reader(self):
        while True:
            try:
                chunk = self.inp.read(1 << 16)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.answers["closed"] = True
                    self.cond.notify_all()
                    return
                self.buffer += chunk
                while b"\0" in self.buffer:
                    raw, self.buffer = self.buffer.split(b"\0", 1)
                    message = json.loads(raw)
                    if "id" in message:
                        self.answers[message["id"]] = message
                        self.cond.notify_all()

    def send(self, method, params=None, session=None, timeout=None):
        self.next_id += 1
        ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.out.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + (timeout or self.timeout)
        with self.cond:
            while ident not in self.answers:
                if self.answers.get("closed"):
                    raise BrowserError("Chromium closed the DevTools pipe (see chromium.log)")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BrowserError("no answer to %s within the time-out" % method)
                self.cond.wait(left)
            answer = self.answers.pop(ident)
        if "error" in answer:
            raise BrowserError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def _wait_extension(self):
        def started():
            targets = self.send("Target.getTargets")["targetInfos"]
            return any(self.extension_id in t.get("url", "") for t in targets)
        wait_until(started, "the extension's service worker to start (is --load-extension honoured?)",
                   self.timeout)

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        tab = ChromiumTab(self, target, session)
        tab.navigate(url)
        return tab

    def options_url(self):
        return "chrome-extension://%s/options.html" % self.extension_id

    def quit(self):
        if self.process and self.process.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except BrowserError:
                pass


class ChromiumTab:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def navigate(self, url):
        self.browser.send("Page.navigate", {"url": url}, self.session)

        def loaded():
            state = self.evaluate("document.readyState + ' ' + location.href")
            return state.startswith("complete ") and state[9:] != "about:blank"
        wait_until(loaded, "the page %s to load" % url, self.browser.timeout)

    def evaluate(self, expression, timeout=None):
        """Runs an expression in the page (a promise is awaited) and returns its JSON value."""
        try:
            result = self.browser.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                            "returnByValue": True}, self.session, timeout)
        except BrowserError as e:
            raise BrowserError("%s (running %s)" % (e, expression[:160]))
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError("script failed: %s" % text)
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.browser.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                                 self.session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.browser.send("Target.closeTarget", {"targetId": self.target})


class Firefox(Browser):
    """extension=False installs no add-on (the installed package's must come
    by itself); a pref given as None is left at the browser's default;
    accept_insecure_certs=False makes https pages depend on the profile's
    own trust."""

    def __init__(self, work, env, host, extension=None, timeout=90, reduce_timer_precision=True, prefs=None,
                 accept_insecure_certs=True):
        super().__init__("firefox", work, env, timeout)
        self.profile = os.path.join(work, "firefox-profile")
        os.makedirs(self.profile, exist_ok=True)
        self.extension = firefox_extension(work) if extension is None else extension
        self.accept_insecure_certs = accept_insecure_certs
        if host:
            self.install_host_manifest(host)
        extra_prefs = prefs
        dead_proxy = free_port()  # nothing listens there: every remote request fails at once
        prefs = {
            "xpinstall.signatures.required": False,
            "marionette.port": 0,
            "browser.shell.checkDefaultBrowser": False,
            "browser.startup.homepage_override.mstone": "ignore",
            "browser.startup.page": 0,
            "browser.aboutwelcome.enabled": False,
            "startup.homepage_welcome_url": "about:blank",
            "trailhead.firstrun.didSeeAboutWelcome": True,
            "app.update.auto": False,
            "app.update.disabledForTesting": True,
            "datareporting.policy.dataSubmissionEnabled": False,
            "datareporting.healthreport.uploadEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "extensions.update.enabled": False,
            "extensions.autoDisableScopes": 0,
            "extensions.webextensions.uuids": json.dumps({FIREFOX_EXTENSION_ID: FIREFOX_EXTENSION_UUID}),
            "browser.safebrowsing.malware.enabled": False,
            "browser.safebrowsing.phishing.enabled": False,
            "network.proxy.type": 1,
            "network.proxy.http": "127.0.0.1",
            "network.proxy.http_port": dead_proxy,
            "network.proxy.ssl": "127.0.0.1",
            "network.proxy.ssl_port": dead_proxy,
            "network.proxy.no_proxies_on": "",
            "network.proxy.allow_hijacking_localhost": False,
            "privacy.reduceTimerPrecision": reduce_timer_precision,
        }
        prefs.update(extra_prefs or {})
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in prefs.items():
                if value is not None:
                        f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.sock = None
        self.next_id = 0

    def start(self):
        args = [FIREFOX_BINARY, "--headless", "--marionette", "-remote-allow-system-access", "--no-remote", "--profile", self.profile,
                "--window-size", "1100,1300"]
        self.process = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log, preexec_fn=_die_with_parent, start_new_session=True)
        port_file = os.path.join(self.profile, "MarionetteActivePort")

        def greeted():
            # Marionette is there once the port it wrote takes a connection
            # and greets it (the file may be seen before it is complete).
            if self.process.poll() is not None:
                raise BrowserError("Firefox ended before it opened Marionette (see firefox.log)")
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=self.timeout)
            except (OSError, ValueError):
                return False
            try:
                return "marionetteProtocol" in self._read()
            except (OSError, ValueError, BrowserError):
                self.sock.close()
                self.sock = None
                return False
        wait_until(greeted, "Firefox to open Marionette (see firefox.log)", self.timeout)
        self.send("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": self.accept_insecure_certs}}})
        self.send("WebDriver:SetTimeouts", {"script": self.timeout * 1000, "pageLoad": self.timeout * 1000})
        if self.extension:
            self.send("Addon:Install", {"path": self.extension, "temporary": True})
        self.handle = self.send("WebDriver:GetWindowHandle")["value"]
        return self

    def _read(self):
        length = b""
        while not length.endswith(b":"):
            byte = self.sock.recv(1)
            if not byte:
                raise BrowserError("Firefox closed the Marionette connection")
            length += byte
        size = int(length[:-1])
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise BrowserError("Firefox closed the Marionette connection")
            data += chunk
        return json.loads(data)

    def send(self, command, params=None):
        self.next_id += 1
        data = json.dumps([0, self.next_id, command, params or {}]).encode()
        self.sock.sendall(b"%d:%s" % (len(data), data))
        while True:
            message = self._read()
            if message[0] == 1 and message[1] == self.next_id:
                break
        if message[2]:
            raise BrowserError("%s: %s" % (command, message[2].get("message") or message[2]))
        return message[3]

    def open(self, url, first=False):
        if url.startswith("moz-extension:"):
            return self._open_extension_page(url)
        if not first:
            handle = self.send("WebDriver:NewWindow", {"type": "tab"})["handle"]
        else:
            handle = self.handle
        tab = FirefoxTab(self, handle)
        tab.navigate(url)
        return tab

    def _open_extension_page(self, url):
        # Marionette will not navigate a content tab to an extension page;
        # the browser window opens it as the user would from about:addons.
        known = set(self.send("WebDriver:GetWindowHandles"))
        self.send("Marionette:SetContext", {"value": "chrome"})
        try:
            self.send("WebDriver:ExecuteScript", {"script": (
                "const tab = gBrowser.addTab(arguments[0], "
                "{triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()});"
                "gBrowser.selectedTab = tab;"), "args": [url]})
        finally:
            self.send("Marionette:SetContext", {"value": "content"})
        deadline = time.monotonic() + self.timeout
        fresh = wait_until(lambda: set(self.send("WebDriver:GetWindowHandles")) - known,
                           "the tab of the extension page %s" % url, self.timeout)
        tab = FirefoxTab(self, fresh.pop())
        tab._select()

        def loaded():
            # While the new tab swaps about:blank for the extension page, a
            # script may come back with nothing.
            try:
                return tab.evaluate("document.readyState + ' ' + location.protocol") == "complete moz-extension:"
            except BrowserError:
                return False
        wait_until(loaded, "the extension page %s to load" % url, max(deadline - time.monotonic(), 1))
        return tab

    def options_url(self):
        return "moz-extension://%s/options.html" % FIREFOX_EXTENSION_UUID

    def addon(self, ident=FIREFOX_EXTENSION_ID):
        """What the add-on manager knows of an add-on: {version, active,
        scope} or None."""
        self.send("Marionette:SetContext", {"value": "chrome"})
        try:
            return self.send("WebDriver:ExecuteScript", {"script": (
                "const {AddonManager} = ChromeUtils.importESModule('resource://gre/modules/AddonManager.sys.mjs');"
                "return AddonManager.getAddonByID(arguments[0]).then(a => a &&"
                " {version: a.version, active: a.isActive, scope: a.scope});"), "args": [ident]})["value"]
        finally:
            self.send("Marionette:SetContext", {"value": "content"})

    def quit(self):
        if self.sock:
            try:
                self.send("Marionette:Quit", {"flags": ["eForceQuit"]})
            except Exception:
                pass
            self.sock.close()
            self.sock = None


class FirefoxTab:
    def __init__(self, browser, handle):
        self.browser, self.handle = browser, handle

    def _select(self):
        if self.browser.__dict__.get("current") != self.handle:
            self.browser.send("WebDriver:SwitchToWindow", {"handle": self.handle})
            self.browser.current = self.handle

    def navigate(self, url):
        self._select()
        self.browser.send("WebDriver:Navigate", {"url": url})

    def evaluate(self, expression, timeout=None):
        self._select()
        script = "return (async () => { return (%s); })().then(v => JSON.stringify(v === undefined ? null : v));" % expression
        try:
            value = self.browser.send("WebDriver:ExecuteScript", {"script": script, "args": []})["value"]
        except BrowserError as e:
            raise BrowserError("script failed: %s" % e)
        if not isinstance(value, str):
            raise BrowserError("no result from the page for %s: %r" % (expression[:120], value))
        return json.loads(value)

    def screenshot(self, path):
        self._select()
        data = self.browser.send("WebDriver:TakeScreenshot", {"full": True, "hash": False})["value"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self._select()
        self.browser.send("WebDriver:CloseWindow")
        self.browser.current = None


def allow_development_origins(browser):
    """Turns development origins on in the extension's options page, as a
    user would, and waits until the setting is stored. Returns the tab."""
    options = browser.open(browser.options_url())
    options.evaluate("(async () => {"
                     " const api = globalThis.browser ?? chrome;"
                     " while (!document.body.dataset.ready) await new Promise(r => setTimeout(r, 20));"
                     " const dev = document.getElementById('dev');"
                     " if (!dev.checked) dev.click();"
                     " while (!(await api.storage.local.get('developmentOrigins')).developmentOrigins)"
                     "   await new Promise(r => setTimeout(r, 20));"
                     "})()")
    return options


def allow_site(browser, origin):
    """Adds an https site in the extension's options page, as a user would,
    and waits until the page lists it. Returns the tab."""
    options = browser.open(browser.options_url())
    options.evaluate("(async () => {"
                     " while (!document.body.dataset.ready) await new Promise(r => setTimeout(r, 20));"
                     " document.getElementById('site').value = %s;"
                     " document.querySelector('#add button').click();"
                     " while (![...document.querySelectorAll('#sites li')].some(li => li.firstChild.textContent === %s))"
                     "   await new Promise(r => setTimeout(r, 20));"
                     "})()" % (json.dumps(origin), json.dumps(origin)))
    return options


def launch(kind, work, env, host, **options):
    cls = Chromium if kind == "chromium" else Firefox
    browser = cls(work, env, host, **options)
    try:
        return browser.start()
    except Exception:
        browser.close()
        raise
