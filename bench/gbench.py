"""Reading Google Benchmark JSON for the bench/*/run.sh scripts: medians
over repetitions, times and rates in the units the documentation uses, and
the GOAL lines bench/run-all collects."""
import json
import statistics

_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    """{run name: [iteration runs]}, failed runs left out."""
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b.get("run_name", b["name"]), []).append(b)
    return runs


def seconds(runs, name, clock="real_time"):
    """Median seconds per iteration, None when the benchmark did not run."""
    if name not in runs:
        return None
    return statistics.median(r[clock] * _SCALE[r["time_unit"]] for r in runs[name])


def counter(runs, name, key):
    if name not in runs:
        return None
    return statistics.median(r[key] for r in runs[name] if key in r)


def fmt_time(s):
    if s is None:
        return "failed"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            v = s / scale
            return ("%.0f" if v >= 100 else "%.1f" if v >= 10 else "%.2f") % v + " " + unit
    return "%.0f ns" % (s / 1e-9)


def fmt_rate(per_second):
    if not per_second:
        return "failed"
    return "{:,.0f}/s".format(per_second) if per_second >= 100 else "%.1f/s" % per_second


def rate(runs, name, clock="real_time"):
    s = seconds(runs, name, clock)
    return 1.0 / s if s else None


def ratio(a, b):
    return a / b if a and b else 0.0


def goal(name, met, text):
    print("GOAL %s: %s, %s" % (name, "met" if met else "not met", text))


def table(header, rows, left=1):
    """A markdown table; the first `left` columns are text, the rest figures."""
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" if i < left else "---:" for i in range(len(header))) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    print()


def timed(work):
    """{label: (median seconds, largest peak MiB)} from common.sh's timed,
    over the rounds a label ran."""
    runs = {}
    for line in open(work + "/timed.tsv"):
        label, secs, peak = line.rstrip("\n").split("\t")
        runs.setdefault(label, []).append((float(secs), int(peak) / 1024.0))
    return {label: (statistics.median(s for s, _ in v), max(m for _, m in v)) for label, v in runs.items()}


def openssl_speed(path):
    """{row name: figure} from `openssl speed` output: sign/s for the
    public-key rows ("... verify": verify/s), bytes/s for the last column of the digest rows."""
    import re
    out = {}
    for line in open(path):
        m = re.search(r"(rsa 2048 bits|SM2 \(CurveSM2\))\s+\S+s\s+\S+s\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            out[m.group(1)] = float(m.group(2))
            out[m.group(1) + " verify"] = float(m.group(3))
        m = re.match(r"(sha256|sm3)\s.*\s([\d.]+)k$", line.strip())
        if m:
            out[m.group(1)] = float(m.group(2)) * 1000
    return out
