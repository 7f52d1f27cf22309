#!/usr/bin/env python3
"""Round trips from a page through paxlet.js, the extension and a native
host, in headless Chromium and Firefox: PaxletHost answering
GetLastErrorDesc against the minimal echo host (bench/host/EchoHost, which
writes each frame back), behind the same extension in the same browser
session.

Two tabs of one session each get their own host: the host manifest names the
echo host while the first tab connects, PaxletHost while the second does.
The tabs then take turns, a batch of round trips each, so both see the same
machine load. Times are performance.now() in the page, on a cross-origin
isolated page (Chromium's finest timer) and with privacy.reduceTimerPrecision
off in Firefox.

  roundtrip.py OUT_DIR ECHO_HOST [--browser chromium|firefox ...] [--batches N] [--batch N]
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "browser"))
import browserdriver  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>round trips</title>
<script src="/paxlet.js"></script></head><body></body></html>
"""
# Both hosts get the same request on the same path; the echo host's answer
# is the request itself, which the page library rejects (it carries no
# errorcode): a rejection is a finished round trip all the same.
BATCH = """(async () => {
  const times = [];
  for (let i = 0; i < %d; i++) {
    const t0 = performance.now();
    await paxlet.call("GetLastErrorDesc", []).catch(() => null);
    times.push(performance.now() - t0);
  }
  return times;
})()"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def point_manifest(browser, host):
    extra = ["--chromium-user-data-dir", browser.profile] if browser.kind == "chromium" else []
    browser.install_host_manifest(host, extra)


def measure(kind, out_dir, echo_host, batches, batch):
    with tempfile.TemporaryDirectory(prefix="paxlet-bench-%s-" % kind) as work:
        env = dict(os.environ)
        env.update({"PAXLET_HOME": os.path.join(work, "paxlet-home"), "PAXLET_TRACE_FLAGS": "0"})
        env.pop("PAXLET_TRACE_FILE", None)
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "page.html"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(browserdriver.SOURCE, "browser", "paxlet.js")) as src, \
                open(os.path.join(www, "paxlet.js"), "w") as dst:
            dst.write(src.read())
        server = browserdriver.PageServer(www, isolated=True)
        options = {"reduce_timer_precision": False} if kind == "firefox" else {}
        host = os.path.join(out_dir, "PaxletHost")
        try:
            with browserdriver.launch(kind, work, env, echo_host, **options) as browser:
                browserdriver.allow_development_origins(browser)
                tabs = {}
                for name, program in (("echo", echo_host), ("PaxletHost", host)):
                    point_manifest(browser, program)
                    tab = browser.open(server.origin + "/page.html")
                    # The first call starts this tab's host; check it is the one meant.
                    answer = tab.evaluate("paxlet.call('GetLastErrorDesc', []).then(v => v, e => e.message)")
                    if (name == "PaxletHost") != (isinstance(answer, str) and "successfully" in answer):
                        raise RuntimeError("the %s tab got %r" % (name, answer))
                    tab.evaluate(BATCH % 200)  # warm-up
                    tabs[name] = tab
                times = {name: [] for name in tabs}
                for _ in range(batches):
                    for name, tab in tabs.items():
                        times[name] += tab.evaluate(BATCH % batch, timeout=300)
        finally:
            server.close()
    rows = {}
    for name, values in times.items():
        rows[name] = {"n": len(values), "p50_ms": percentile(values, 0.5), "p99_ms": percentile(values, 0.99),
                      "per_second": len(values) / (sum(values) / 1000.0)}
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("echo_host")
    parser.add_argument("--browser", action="append", choices=("chromium", "firefox"))
    parser.add_argument("--batches", type=int, default=10)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()
    browserdriver.stop_on_sigterm()
    results = {}
    for kind in args.browser or ("chromium", "firefox"):
        if not browserdriver.browser_binary(kind):
            print("%s is not installed: left out" % kind)
            continue
        rows = measure(kind, os.path.abspath(args.out_dir), os.path.abspath(args.echo_host), args.batches,
                       args.batch)
        results[kind] = rows
        host, echo = rows["PaxletHost"], rows["echo"]
        print("%s: %d round trips each" % (kind, host["n"]))
        print("  %-11s %9s %9s %12s" % ("host", "p50 ms", "p99 ms", "round trips/s"))
        for name in ("PaxletHost", "echo"):
            r = rows[name]
            print("  %-11s %9.3f %9.3f %12.0f" % (name, r["p50_ms"], r["p99_ms"], r["per_second"]))
        ratio = host["p50_ms"] / echo["p50_ms"]
        print("  p50 ratio PaxletHost / echo: %.2f (goal: at most 1.2) %s" % (ratio, "met" if ratio <= 1.2 else "NOT met"))
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
