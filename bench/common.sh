# Sourced by every bench/NAME/run.sh:
#   build   absolute build folder (the script's first argument)
#   work    a temporary folder, removed on exit
#   GBENCH_ARGS  Google Benchmark options: fewer iterations when QUICK=1,
#           else three repetitions interleaved at random so that contenders
#           in one binary see the same load
#   gbench PROGRAM [ARGS...]  runs build/bench/PROGRAM, JSON into $work/PROGRAM.json
#   report [ARGS...]          python3 with bench/gbench.py importable, $work first
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bench_root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/paxlet-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "${QUICK:-0}" = 1 ]; then
  GBENCH_ARGS="--benchmark_min_time=0.05 --benchmark_repetitions=1"
else
  GBENCH_ARGS="--benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true"
fi

gbench() {
  program=$1; shift
  # shellcheck disable=SC2086
  if ! PAXLET_OUT_DIR="$build/out" "$build/bench/$program" $GBENCH_ARGS --benchmark_out="$work/$program.json" \
      --benchmark_out_format=json "$@" >"$work/$program.txt" 2>"$work/$program.err"; then
    cat "$work/$program.err" >&2
    return 1
  fi
}

report() {
  PYTHONPATH="$bench_root${PYTHONPATH:+:$PYTHONPATH}" python3 - "$work" "$@"
}

# timed LABEL COMMAND...: appends "LABEL<TAB>seconds<TAB>peak KiB" of the
# whole process to $work/timed.tsv (standard output into $work/out).
timed() {
  label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out"
  read -r secs peak <"$work/time"
  printf '%s\t%s\t%s\n' "$label" "$secs" "$peak" >>"$work/timed.tsv"
}

# How many times the file benchmarks run each contender, taking turns so
# that both see the same load: 1 when QUICK=1, else ROUNDS or 3.
if [ "${QUICK:-0}" = 1 ]; then ROUNDS=1; else ROUNDS=${ROUNDS:-3}; fi

# A file of random octets for the file benchmarks: SIZE_MIB, else 8 MiB
# when QUICK=1 and 128 MiB otherwise.
random_file() {
  if [ -z "${SIZE_MIB:-}" ]; then
    if [ "${QUICK:-0}" = 1 ]; then SIZE_MIB=8; else SIZE_MIB=128; fi
  fi
  head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$work/src.bin"
  cat "$work/src.bin" >/dev/null
}
