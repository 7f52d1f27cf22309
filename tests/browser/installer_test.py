#!/usr/bin/env python3
"""paxlet-install-browser: writes one valid manifest per browser where each
browser looks, names the extension the manifests in browser/extension/
define, leaves files it did not write alone, refuses what the browsers would
refuse, and --uninstall removes exactly what it wrote.

  installer_test.py OUT_DIR
"""
import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALLER = os.path.join(SOURCE, "browser", "paxlet-install-browser")
EXTENSION = os.path.join(SOURCE, "browser", "extension")
failed = []


def check(name, condition, detail=""):
    print("%s %s%s" % ("PASS" if condition else "FAIL", name, "" if condition else ": %s" % (detail,)))
    if not condition:
        failed.append(name)


def run(env, *args):
    return subprocess.run([INSTALLER, *args], env=env, capture_output=True, text=True, timeout=30)


def tree(root):
    """Every file and folder under root."""
    found = set()
    for folder, dirs, files in os.walk(root):
        found.update(os.path.join(folder, n) for n in dirs + files)
    return found


def chromium_id(manifest):
    # Chromium derives an unpacked extension's ID from its manifest's key:
    # the first 128 bits of SHA-256 of the public key, in letters a-p.
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def hostile_cases(host):
    """What someone sharing the folders, or a careless edit, leaves for the
    installer: each case in a fresh HOME."""
    def link_at_temporary(home, env, victim):
        folder = os.path.join(home, ".mozilla", "native-messaging-hosts")
        os.makedirs(folder)
        for name in ("com.paxlet.host.json.tmp", ".com.paxlet.host.json.tmp"):
            os.symlink(victim, os.path.join(folder, name))
        result = run(env, "--host", host, "--browser", "firefox")
        with open(os.path.join(folder, "com.paxlet.host.json")) as f:
            written = json.load(f).get("name") == "com.paxlet.host"
        return result.returncode == 0 and written, result.stderr

    def forged_record_entry(home, env, victim):
        result = run(env, "--host", host)
        record_file = os.path.join(home, ".local", "share", "paxlet", "browser-hosts.json")
        with open(record_file) as f:
            record = json.load(f)
        with open(victim, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        record["files"].append({"browser": "firefox", "path": victim, "sha256": digest})
        record["folders"].append(os.path.dirname(victim) + "/empty")
        os.mkdir(os.path.dirname(victim) + "/empty")
        with open(record_file, "w") as f:
            json.dump(record, f)
        result = run(env, "--uninstall")
        gone = not os.path.exists(os.path.join(home, ".config", "chromium", "NativeMessagingHosts"))
        return (gone and os.path.isdir(os.path.dirname(victim) + "/empty") and "left alone" in result.stderr,
                result.stderr)

    def changed_manifest(home, env, victim):
        run(env, "--host", host, "--browser", "chrome")
        path = os.path.join(home, ".config", "google-chrome", "NativeMessagingHosts", "com.paxlet.host.json")
        with open(path, "w") as f:
            f.write('{"name": "com.paxlet.host", "edited": true}')
        refused = run(env, "--host", host, "--browser", "chrome")
        with open(path) as f:
            kept = "edited" in f.read()
        forced = run(env, "--host", host, "--browser", "chrome", "--force")
        with open(path) as f:
            replaced = "edited" not in f.read()
        return (refused.returncode != 0 and "changed since" in refused.stderr and kept and forced.returncode == 0
                and replaced, (refused.stderr, forced.stderr))

    def fresh_home_modes(home, env, victim):
        before = tree(home)
        result = run(env, "--host", host)
        made = {p: oct(mode(p)) for p in tree(home) - before if os.path.isdir(p)}
        files = {p: oct(mode(p)) for p in tree(home) - before if not os.path.isdir(p)}
        record = os.path.join(home, ".local", "share", "paxlet", "browser-hosts.json")
        return (result.returncode == 0 and made and all(m == "0o700" for m in made.values())
                and files.get(record) == "0o600"
                and all(m == "0o644" for p, m in files.items() if p != record), (made, files))

    for name, case in (("a link planted at the temporary's name is not written through", link_at_temporary),
                       ("uninstall removes nothing a forged record entry names", forged_record_entry),
                       ("a changed manifest is replaced only with --force", changed_manifest),
                       ("folders made in a fresh HOME are 0700", fresh_home_modes)):
        with tempfile.TemporaryDirectory(prefix="paxlet-install-") as home:
            env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            victim = os.path.join(home, "bashrc")
            with open(victim, "w") as f:
                f.write("# the user's own file\n")
            os.chmod(victim, 0o600)
            try:
                ok, detail = case(home, env, victim)
                with open(victim) as f:
                    intact = f.read() == "# the user's own file\n" and mode(victim) == 0o600
            except (OSError, ValueError) as e:
                ok, intact, detail = False, False, e
            check(name, ok and intact, detail)


def main():
    host = os.path.join(os.path.abspath(sys.argv[1]), "PaxletHost")
    with open(os.path.join(EXTENSION, "manifest.json")) as f:
        extension_id = chromium_id(json.load(f))
    with open(os.path.join(EXTENSION, "manifest.firefox.json")) as f:
        firefox_id = json.load(f)["browser_specific_settings"]["gecko"]["id"]

    with tempfile.TemporaryDirectory(prefix="paxlet-install-") as home:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        # Someone else's manifest in one of the folders: it must survive.
        foreign = os.path.join(home, ".mozilla", "native-messaging-hosts", "org.other.host.json")
        os.makedirs(os.path.dirname(foreign))
        with open(foreign, "w") as f:
            f.write("{}")
        before = tree(home)

        result = run(env, "--host", host)
        check("installs for the three browsers", result.returncode == 0, result.stdout + result.stderr)
        expected = {
            "chromium": os.path.join(home, ".config", "chromium", "NativeMessagingHosts", "com.paxlet.host.json"),
            "chrome": os.path.join(home, ".config", "google-chrome", "NativeMessagingHosts", "com.paxlet.host.json"),
            "firefox": os.path.join(home, ".mozilla", "native-messaging-hosts", "com.paxlet.host.json"),
        }
        for browser, path in expected.items():
            try:
                with open(path) as f:
                    manifest = json.load(f)
            except (OSError, ValueError) as e:
                check("%s manifest written" % browser, False, e)
                continue
            allowed = ({"allowed_extensions": [firefox_id]} if browser == "firefox"
                       else {"allowed_origins": ["chrome-extension://%s/" % extension_id]})
            check("%s manifest names PaxletHost and the extension's fixed ID" % browser,
                  manifest == dict({"name": "com.paxlet.host", "description": manifest.get("description"),
                                    "path": host, "type": "stdio"}, **allowed), manifest)

        # A custom Chromium profile folder, as the tests and the demo use.
        profile = os.path.join(home, "profile")
        result = run(env, "--host", host, "--browser", "chromium", "--chromium-user-data-dir", profile)
        check("installs into a Chromium --user-data-dir",
              result.returncode == 0 and os.path.isfile(os.path.join(profile, "NativeMessagingHosts",
                                                                     "com.paxlet.host.json")), result.stderr)
        result = run(env, "--host", host, "--browser", "firefox")
        check("installing again rewrites its own file", result.returncode == 0, result.stderr)

        # What the browsers would refuse is refused with a reason.
        for name, args, reason in (
                ("a host that is not executable", ["--host", os.path.join(home, ".mozilla")], "not an executable"),
                ("a host that does not exist", ["--host", os.path.join(home, "nope")], "not an executable")):
            snapshot = tree(home)
            result = run(env, *args)
            check("refuses %s and writes nothing" % name,
                  result.returncode != 0 and reason in result.stderr and tree(home) == snapshot, result)
        other = os.path.join(home, "elsewhere")
        os.makedirs(os.path.join(other, "NativeMessagingHosts"))
        with open(os.path.join(other, "NativeMessagingHosts", "com.paxlet.host.json"), "w") as f:
            f.write('{"name": "com.paxlet.host"}')
        result = run(env, "--host", host, "--browser", "chromium", "--chromium-user-data-dir", other)
        check("leaves a manifest it did not write alone",
              result.returncode != 0 and "not written by us" in result.stderr
              and open(os.path.join(other, "NativeMessagingHosts", "com.paxlet.host.json")).read()
              == '{"name": "com.paxlet.host"}', result.stderr)

        # A manifest changed by hand after installing is not removed.
        changed = expected["chrome"]
        with open(changed, "a") as f:
            f.write(" ")
        result = run(env, "--uninstall")
        left = tree(home) - before
        check("uninstall keeps a manifest changed since, and reports it",
              result.returncode == 1 and "changed since" in result.stderr and changed in left, result.stderr)
        os.remove(changed)
        result = run(env, "--uninstall")
        left = tree(home) - before - {os.path.join(other, "NativeMessagingHosts", "com.paxlet.host.json"),
                                      os.path.join(other, "NativeMessagingHosts"), other}
        check("uninstall removes exactly what it wrote (files, folders it made, its record)",
              result.returncode == 0 and left == set() and os.path.exists(foreign), (result.stderr, sorted(left)))
    hostile_cases(host)
    if failed:
        print("%d failed" % len(failed))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
