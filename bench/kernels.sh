#!/usr/bin/env bash
# The kernels side by side on one thread: the plain loops against the fast
# code built for the baseline instruction set (and AVX2 where the processor
# has it), each benchmark run in turn ROUNDS times (A B A B ...) pinned with
# taskset to CORES, each figure the median of the rounds with the least and
# the most beside it, and the ratio to the plain loops taken round by round.
#   bench/kernels.sh [build folder, default build/release]
#   CORES=13 ROUNDS=7 KERNELS="plain baseline" FILTER='Tones/65536' bench/kernels.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
bench=${BENCH:-$build/bench/vardel_bench}
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 1; }
cores=${CORES:-13}
rounds=${ROUNDS:-7}
kernels=${KERNELS:-plain baseline vector}
filter=${FILTER:-SiftingIteration_(Noise|Tones)/1048576/|Decomposition_(Noise|Tones)/65536/|GenHig2048}

# One run of every benchmark the filter names: "name value" lines, the value
# ns a sample (an iteration's, timed by the clock) or a sample and iteration
# (a whole decomposition's, by the processor time) where the benchmark
# counts them, else the processor time of one run (which other programs on
# the same core change less than the clock's).
once() {
  VARDEL_KERNEL=$1 OMP_NUM_THREADS=1 taskset -c "$cores" "$bench" \
    --benchmark_filter="$filter" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    per = b.get("ns_per_sample", b.get("ns_per_sample_iteration"))
    value = per * 1e9 if per is not None else b["cpu_time"]
    print(b["name"], value)'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
  for kernel in $kernels; do once "$kernel" > "$work/$kernel.$round"; done
done

echo "== $(date -u +%F) $(lscpu | sed -n 's/^Model name: *//p'), core(s) $cores, $rounds rounds"
python3 - "$work" "$rounds" $kernels <<'PY'
import statistics, sys
work, rounds, kernels = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
runs = {k: [dict(l.split() for l in open(f"{work}/{k}.{r}")) for r in range(1, rounds + 1)]
        for k in kernels}
first = kernels[0]
for name in runs[first][0]:
    cells = []
    for k in kernels:
        v = [float(run[name]) for run in runs[k]]
        cell = f"{k} {statistics.median(v):8.2f} ({min(v):.2f}-{max(v):.2f})"
        if k != first:
            ratio = [float(a[name]) / float(b[name]) for a, b in zip(runs[k], runs[first])]
            cell += f" x{statistics.median(ratio):.2f} ({min(ratio):.2f}-{max(ratio):.2f})"
        cells.append(cell)
    print(f"{name:40s} " + "  ".join(cells))
PY
