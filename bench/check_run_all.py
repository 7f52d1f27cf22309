#!/usr/bin/env python3
"""Checks bench/run-all on the envelope bench of an existing build: quick
iterations, a copy of docs/PERFORMANCE.md. The summary must carry both
envelope goals, the copy's envelope section the table, and nothing outside
the rewritten markers may change.

  check_run_all.py BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(os.path.dirname(BENCH), "docs", "PERFORMANCE.md")


def outside_markers(text, names):
    for name in names:
        text = re.sub(r"(<!-- bench:%s -->\n).*?(<!-- /bench:%s -->)" % (name, name), r"\1\2", text, flags=re.S)
    return text


def main():
    build = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        docs = os.path.join(tmp, "PERFORMANCE.md")
        shutil.copy(DOCS, docs)
        run = subprocess.run([os.path.join(BENCH, "run-all"), "--quick", "--only", "envelopes", "--no-build",
                              "--build-dir", build, "--docs", docs], stdout=subprocess.PIPE,
                             universal_newlines=True, timeout=300)
        out = run.stdout
        print(out)
        if run.returncode != 0:
            failures.append("run-all exited with %d" % run.returncode)
        summary = out.split("\n== Goals\n", 1)[-1] if "\n== Goals\n" in out else ""
        for goal in ("sm2-envelope-seal", "sm2-envelope-open"):
            if not re.search(r"^GOAL %s: (met|not met), ratio \d+\.\d\d of .* \(limit >= 0\.80\)$" % goal, summary,
                             re.M):
                failures.append("no GOAL %s line in the summary" % goal)
        new = open(docs).read()
        section = re.search(r"<!-- bench:envelopes -->\n(.*?)<!-- /bench:envelopes -->", new, re.S)
        if not section or "| Seal, SM2 (SM4) |" not in section.group(1) or "GOAL" in section.group(1):
            failures.append("the envelope section does not hold the table alone")
        machine = re.search(r"<!-- bench:machine -->\n(Machine: .*)\n<!-- /bench:machine -->", new)
        if not machine or "envelopes" not in machine.group(1):
            failures.append("no machine line naming the sections measured")
        if outside_markers(new, ("machine", "envelopes")) != outside_markers(open(DOCS).read(), ("machine", "envelopes")):
            failures.append("text outside the rewritten markers changed")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
