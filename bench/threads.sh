#!/usr/bin/env bash
# Threads against one thread, on an idle set of cores and beside busy loops
# pinned to the same cores: whole runs of Vardel on white noise (16 kHz,
# 16-bit, num_IMF 10, threshold 0.5), pinned with taskset to CORES (default
# 8-11, as a 4-core machine), each figure the median of RUNS pairs run in
# turn (A B A B ...), the ratio taken pair by pair. Then 8 channels of 2^17
# samples, one sifting iteration of 2^20 samples on 8 against 2 threads
# (ROUNDS times, on ITERATION_CORES), and the minute of speech on 1, 2 and 8
# threads (on SPEECH_CORES, SPEECH_RUNS each) when espeak-ng and sox are
# installed.
#   bench/threads.sh [build folder, default build/release]
#   CORES=8-11 RUNS=5 LOAD=1.5 SIZES="15 17 20" bench/threads.sh
#   ITERATION_CORES=0-7 SPEECH_CORES=0-7 SPEECH_RUNS=3 bench/threads.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
cores=${CORES:-8-11}
runs=${RUNS:-5}
load=${LOAD:-1.5}
sizes=${SIZES:-15 17 20}
vardel=$build/Vardel
[ -x "$vardel" ] || { echo "no $vardel: build first" >&2; exit 1; }
count=$(taskset -c "$cores" nproc)
loops=$(python3 -c "print(round($load * $count))")
work=$(mktemp -d)
busy=()
stop_busy() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; fi
  busy=()
}
trap 'stop_busy; rm -rf "$work"' EXIT
start_busy() {
  for _ in $(seq "$loops"); do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    busy+=($!)
  done
}

python3 - "$work" <<'PY'
import array, random, sys, wave
random.seed(1)
def write(name, n, channels=1):
    a = array.array('h', (max(-32767, min(32767, int(random.gauss(0, 3000))))
                          for _ in range(n * channels)))
    with wave.open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.setnchannels(channels); f.setsampwidth(2); f.setframerate(16000)
        f.writeframes(a.tobytes())
for k in (15, 17, 20):
    write(f"n{k}.wav", 1 << k)
write("c8.wav", 1 << 17, 8)
PY

# seconds ENV... -- ARGS: one timed run of Vardel in $work, pinned.
seconds() {
  local env=() ; while [ "$1" != "--" ]; do env+=("$1"); shift; done; shift
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$work" && env "${env[@]}" taskset -c "$cores" "$vardel" "$@" > /dev/null)
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }

# pair LABEL "ENV A" "ENV B" ARGS...: RUNS runs of each, in turn.
pair() {
  local label=$1 a=$2 b=$3; shift 3
  local ta=() tb=() ratio=()
  for _ in $(seq "$runs"); do
    local x y
    # shellcheck disable=SC2086
    x=$(seconds $a -- "$@"); y=$(seconds $b -- "$@")
    ta+=("$x"); tb+=("$y"); ratio+=("$(python3 -c "print($x / $y)")")
  done
  printf '%-44s A %8s s  B %8s s  A/B %s\n' "$label" "$(median "${ta[@]}")" "$(median "${tb[@]}")" \
    "$(median "${ratio[@]}")"
}

echo "== $(date -u +%F) $(lscpu | sed -n 's/^Model name: *//p'), cores $cores ($count), $runs pairs"
echo "== A: default threads, B: OMP_NUM_THREADS=1"
for k in $sizes; do
  pair "2^$k noise, idle" "" "OMP_NUM_THREADS=1" "n$k.wav" out.wav 10 0.5 off
  start_busy
  pair "2^$k noise, $loops busy loops on the cores" "" "OMP_NUM_THREADS=1" \
    "n$k.wav" out.wav 10 0.5 off
  stop_busy
done
pair "8 channels of 2^17, idle" "" "OMP_NUM_THREADS=1" c8.wav out.wav 10 0.5 off

if [ -x "$build/bench/vardel_bench" ]; then
  # Medians of 5 runs of each, in turn ROUNDS times; the ratio per round.
  echo "== one sifting iteration, 2^20 samples of noise, every iteration split, 8 threads against 2 (8 cores: ${ITERATION_CORES:-4-11})"
  iteration_ns() {
    OMP_NUM_THREADS=$1 taskset -c "${ITERATION_CORES:-4-11}" "$build/bench/vardel_bench" \
      --benchmark_filter='SiftingIteration_Noise/1048576' --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true 2>/dev/null |
      sed -n 's/.*_median.*ns_per_sample=\([0-9.]*\)ns.*/\1/p'
  }
  for _ in $(seq "${ROUNDS:-3}"); do
    eight=$(iteration_ns 8); two=$(iteration_ns 2)
    printf '%-44s 8: %6s ns  2: %6s ns a sample  8/2: %s\n' "iteration, 2^20 noise" "$eight" "$two" \
      "$(python3 -c "print(f'{$eight / $two:.2f}')")"
  done
fi

if command -v espeak-ng >/dev/null && command -v sox >/dev/null; then
  words="the quick brown fox jumps over the lazy dog while engineers decompose recordings"
  for _ in $(seq 40); do echo "$words"; done > "$work/text.txt"
  espeak-ng -f "$work/text.txt" -w "$work/raw.wav"
  sox "$work/raw.wav" -r 44100 -b 16 "$work/speech.wav" trim 0 60
  echo "== 60 s of speech at 44.1 kHz, num_IMF 10, threshold 0.5, on ${SPEECH_CORES:-0-14}"
  for threads in 1 2 8; do
    t=()
    for _ in $(seq "${SPEECH_RUNS:-2}"); do
      t+=("$(cores=${SPEECH_CORES:-0-14} seconds OMP_NUM_THREADS=$threads -- speech.wav out.wav 10 0.5 off)")
    done
    printf '%-44s %8s s\n' "speech, $threads thread(s)" "$(median "${t[@]}")"
  done
fi
