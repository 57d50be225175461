#!/usr/bin/env bash
# A file's channels side by side through every program: 8 channels of 2^17
# samples of white noise (16 kHz, 16-bit), num_IMF 10, threshold 0.5, through
# Vardel, vardel-sweep and vardel-inspect, default threads against
# OMP_NUM_THREADS=1, pinned with taskset to CORES (default 0-3, as a 4-core
# machine); each figure the median of RUNS pairs run in turn (A B A B ...),
# the ratio taken pair by pair.
#   bench/channels.sh [build folder, default build/release]
#   CORES=0-3 RUNS=3 bench/channels.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
cores=${CORES:-0-3}
runs=${RUNS:-3}
for program in Vardel vardel-sweep vardel-inspect; do
  [ -x "$build/$program" ] || { echo "no $build/$program: build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import array, random, sys, wave
random.seed(1)
n, channels = 1 << 17, 8
a = array.array('h', (max(-32767, min(32767, int(random.gauss(0, 3000))))
                      for _ in range(n * channels)))
with wave.open(f"{sys.argv[1]}/c8.wav", "wb") as f:
    f.setnchannels(channels); f.setsampwidth(2); f.setframerate(16000)
    f.writeframes(a.tobytes())
PY

# seconds ENV... -- PROGRAM ARGS: one timed run in $work, pinned.
seconds() {
  local env=() ; while [ "$1" != "--" ]; do env+=("$1"); shift; done; shift
  local t0 t1
  rm -rf "$work/grid" "$work/report"
  t0=$(date +%s.%N)
  (cd "$work" && env "${env[@]}" taskset -c "$cores" "$@" > /dev/null)
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }

# pair LABEL PROGRAM ARGS...: RUNS runs of default threads and of one, in turn.
pair() {
  local label=$1; shift
  local ta=() tb=() ratio=()
  for _ in $(seq "$runs"); do
    local x y
    x=$(seconds -- "$@"); y=$(seconds OMP_NUM_THREADS=1 -- "$@")
    ta+=("$x"); tb+=("$y"); ratio+=("$(python3 -c "print($x / $y)")")
  done
  printf '%-34s default %8s s  one %8s s  default/one %s\n' "$label" "$(median "${ta[@]}")" \
    "$(median "${tb[@]}")" "$(median "${ratio[@]}")"
}

echo "== $(date -u +%F) $(lscpu | sed -n 's/^Model name: *//p'), cores $cores ($(taskset -c "$cores" nproc)), $runs pairs; $(uptime)"
pair "Vardel, 8 x 2^17" "$build/Vardel" c8.wav out.wav 10 0.5 off
pair "vardel-sweep, 8 x 2^17" "$build/vardel-sweep" --num-imf 10 --threshold 0.5 c8.wav grid
pair "vardel-inspect, 8 x 2^17" "$build/vardel-inspect" c8.wav 10 0.5 report
