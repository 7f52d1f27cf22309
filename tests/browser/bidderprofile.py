"""A throw-away bidder profile for the browser tests, the benchmark and the
demo: an RSA signing and encryption certificate in the software provider
(imported with paxlet-store), and a virtual USB key (ukeyctl) holding an SM2
signing pair and an SM2 encryption pair with their certificates, reached
through the token provider "ORVA UKey" over our PKCS#11 module.

provision(out_dir, folder) returns the environment PaxletHost needs (the
browser passes its own environment on to the hosts it starts).
"""
import base64
import math
import os
import struct
import subprocess
import zlib

PIN = "123456"  # a PIN whose length is no multiple of 8 travels as plain Base64
SERIAL = "BIDKEY0001"
TOKEN_PROVIDER = "ORVA UKey"
RSA_CN = "Demo Bidder RSA"
SM2_SIGN_CN = "Demo Bidder SM2 Sign"
SM2_ENC_CN = "Demo Bidder SM2 Encrypt"


def _run(args, env, stdin=None):
    result = subprocess.run(args, env=env, input=stdin, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s%s" % (" ".join(args[:3]), result.stdout, result.stderr))
    return result.stdout


def provision(out_dir, folder):
    home = os.path.join(folder, "paxlet-home")
    ukeys = os.path.join(home, "ukeys")
    work = os.path.join(folder, "certificates")
    os.makedirs(ukeys)
    os.makedirs(work)
    env = dict(os.environ)
    env.update({"PAXLET_HOME": home, "PAXLET_UKEY_DIR": ukeys, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
    env.pop("LANGUAGE", None)
    store = os.path.join(out_dir, "paxlet-store")
    ukeyctl = os.path.join(out_dir, "ukeyctl")
    p = lambda name: os.path.join(work, name)

    # RSA: one certificate for signing and key encipherment, key in the software provider.
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
          "-keyout", p("rsa.key"), "-out", p("rsa.pem"), "-subj", "/C=CN/O=Demo Bidding Co/CN=" + RSA_CN,
          "-addext", "keyUsage=critical,digitalSignature,keyEncipherment",
          "-addext", "subjectKeyIdentifier=hash"], env)
    os.chmod(p("rsa.key"), 0o600)
    _run([store, "import", "--cert", p("rsa.pem"), "--key", p("rsa.key"), "--container", "demo-rsa",
          "--keyspec", "exchange"], env)

    # A small SM2 authority that certifies the key's public keys.
    _run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", p("ca.key")], env)
    _run(["openssl", "req", "-x509", "-new", "-key", p("ca.key"), "-sm3", "-sigopt", "distid:1234567812345678",
          "-days", "30", "-subj", "/C=CN/O=Demo CA/CN=Demo SM2 CA", "-out", p("ca.pem")], env)

    # The virtual key: an SM2 signing pair and an SM2 encryption pair.
    _run([ukeyctl, "create", "bidder", "--serial", SERIAL, "--label", "Demo bidder",
          "--user-pin", PIN, "--so-pin", "87654321"], env)
    for container, pair, cn, usage in (("sm2-sign", "sign", SM2_SIGN_CN, "digitalSignature"),
                                        ("sm2-enc", "exchange", SM2_ENC_CN, "keyEncipherment")):
        _run([ukeyctl, "genkey", "bidder", "--container", container, "--alg", "sm2", "--pair", pair,
              "--user-pin", PIN], env)
        with open(p(container + ".pub.pem"), "w") as f:
            f.write(_run([ukeyctl, "pubkey", "bidder", "--container", container, "--pair", pair], env))
        with open(p(container + ".ext"), "w") as f:
            f.write("keyUsage=critical,%s\nsubjectKeyIdentifier=hash\n" % usage)
        # A request signed by the authority's key stands in for the holder's;
        # the certificate carries the key's own public key.
        _run(["openssl", "req", "-new", "-key", p("ca.key"), "-subj", "/C=CN/O=Demo Bidding Co/CN=" + cn,
              "-out", p(container + ".csr")], env)
        _run(["openssl", "x509", "-req", "-in", p(container + ".csr"), "-force_pubkey", p(container + ".pub.pem"),
              "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial", "-sm3",
              "-sigopt", "distid:1234567812345678", "-days", "30", "-extfile", p(container + ".ext"),
              "-out", p(container + ".pem")], env)
        _run([ukeyctl, "import-cert", "bidder", "--container", container, "--pair", pair,
              "--cert", p(container + ".pem"), "--user-pin", PIN], env)
    # The bidder's seal: a red ring drawn here, written onto the key.
    with open(p("seal.png"), "wb") as f:
        f.write(seal_picture())
    _run([ukeyctl, "seal", "bidder", "--image", p("seal.png"), "--user", "Demo Bidder", "--org", "Demo Bidding Co",
          "--desc", "Bid seal", "--subject-dn", "CN=%s,O=Demo Bidding Co,C=CN" % SM2_SIGN_CN, "--user-pin", PIN], env)
    module = os.path.join(out_dir, "libORVA_UKEY_P11.so")
    _run([store, "provider", "add", "--name", TOKEN_PROVIDER, "--kind", "token", "--module", module,
          "--login", "marker"], env)
    # The module logs in without a dialog when SNJ_ZZBQ<serial> holds the PIN.
    env["SNJ_ZZBQ" + SERIAL] = base64.b64encode(PIN.encode()).decode()
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def seal_picture(size=96):
    """A PNG of a red seal ring with a dot in the middle."""
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            r = math.hypot(x - size / 2 + 0.5, y - size / 2 + 0.5)
            row += bytes([200, 20, 20, 255]) if 36 <= r <= 44 or r <= 8 else bytes([255, 255, 255, 0])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
