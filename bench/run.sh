#!/usr/bin/env bash
# Prints the speed figures: one sifting iteration, Higuchi's estimator, the
# window walk, one noise iteration on two and eight threads and whole
# decompositions on one and two threads, then whole runs of Vardel on a
# generated minute of speech on one, two and eight threads when espeak-ng and
# sox are installed. Usage: bench/run.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
if [ ! -x "$build/bench/vardel_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" --parallel
fi
bench=$build/bench/vardel_bench

echo "== one thread: sifting iteration, Higuchi, window walk"
OMP_NUM_THREADS=1 "$bench" --benchmark_filter='SiftingIteration|GenHig|WindowWalk'
echo "== one sifting iteration, 2^20 samples of noise, two threads then eight"
OMP_NUM_THREADS=2 "$bench" --benchmark_filter='SiftingIteration_Noise/1048576'
OMP_NUM_THREADS=8 "$bench" --benchmark_filter='SiftingIteration_Noise/1048576'
echo "== whole decompositions, 2^20 samples, 10 IMFs, one thread then two"
OMP_NUM_THREADS=1 "$bench" --benchmark_filter='Decomposition_Noise/1048576'
OMP_NUM_THREADS=2 "$bench" --benchmark_filter='Decomposition_Noise/1048576'

if command -v espeak-ng >/dev/null && command -v sox >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  words="the quick brown fox jumps over the lazy dog while engineers decompose recordings"
  for _ in $(seq 40); do echo "$words"; done > "$work/text.txt"
  espeak-ng -f "$work/text.txt" -w "$work/raw.wav"
  sox "$work/raw.wav" -r 44100 -b 16 "$work/speech.wav" trim 0 60
  for threads in 1 2 8; do
    echo "== Vardel on 60 s of speech at 44.1 kHz, num_IMF 10, threshold 0.5, $threads thread(s)"
    if [ -x /usr/bin/time ]; then
      (cd "$work" && OMP_NUM_THREADS=$threads /usr/bin/time -f '%e s wall, %U s user, %S s system, %M KiB peak' \
        "$build/Vardel" speech.wav out.wav 10 0.5 off)
    else
      (cd "$work" && time OMP_NUM_THREADS=$threads "$build/Vardel" speech.wav out.wav 10 0.5 off)
    fi
  done
  echo "== Vardel, then vardel-sweep with a grid of 3 x 3, on the same speech, all threads"
  TIMEFORMAT="%R s wall"
  (cd "$work" && time "$build/Vardel" speech.wav out.wav 10 0.5 off > /dev/null)
  (cd "$work" && time "$build/vardel-sweep" --num-imf 6,8,10 --threshold 0.3,0.5,0.7 \
    speech.wav grid > /dev/null)
  cmp "$work/out.wav" "$work/grid/k10_t0.5.wav" && echo "grid/k10_t0.5.wav is Vardel's output"
else
  echo "== (install espeak-ng and sox for the whole-run figure on speech)"
fi

echo "== the Python module's overhead over the C++ call, 2^20 samples, 4 threads"
OMP_NUM_THREADS=4 /usr/bin/python3 "$root/bench/python_overhead.py" "$build"
