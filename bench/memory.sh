#!/usr/bin/env bash
# Peak memory of whole runs of Vardel, num_IMF 10, one thread, pinned with
# taskset to CORES (default 14): 2^20 samples of white noise (16 kHz,
# 16-bit) and, when espeak-ng and sox are installed, the minute of speech
# of bench/run.sh; each the maximum resident size of /usr/bin/time, in KiB
# and in bytes a sample, beside the program's own on 4096 samples.
#   bench/memory.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
cores=${CORES:-14}
vardel=$build/Vardel
[ -x "$vardel" ] || { echo "no $vardel: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time (Debian: time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import array, random, sys, wave
random.seed(1)
for name, n in (("small.wav", 4096), ("n20.wav", 1 << 20)):
    a = array.array('h', (max(-32767, min(32767, int(random.gauss(0, 3000))))
                          for _ in range(n)))
    with wave.open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.setnchannels(1); f.setsampwidth(2); f.setframerate(16000)
        f.writeframes(a.tobytes())
PY
inputs=(small.wav n20.wav)
if command -v espeak-ng >/dev/null && command -v sox >/dev/null; then
  words="the quick brown fox jumps over the lazy dog while engineers decompose recordings"
  for _ in $(seq 40); do echo "$words"; done > "$work/text.txt"
  espeak-ng -f "$work/text.txt" -w "$work/raw.wav"
  sox "$work/raw.wav" -r 44100 -b 16 "$work/speech.wav" trim 0 60
  inputs+=(speech.wav)
fi

echo "== $(date -u +%F), core $cores; $(uptime)"
for input in "${inputs[@]}"; do
  samples=$(python3 -c "import wave,sys; print(wave.open(sys.argv[1]).getnframes())" "$work/$input")
  kib=$( (cd "$work" && OMP_NUM_THREADS=1 /usr/bin/time -f '%M' taskset -c "$cores" \
            "$vardel" "$input" out.wav 10 0.5 off > /dev/null 2> time.txt; tail -1 time.txt) )
  printf '%-12s %9d samples %9d KiB peak  %6.1f bytes a sample\n' "$input" "$samples" "$kib" \
    "$(python3 -c "print($kib * 1024 / $samples)")"
done
