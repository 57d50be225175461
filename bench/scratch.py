#!/usr/bin/python3
"""Whole runs of Vardel with the IMF table in memory (A) and in a scratch file
(B, forced by VARDEL_MEMORY_LIMIT), in turn, A B A B ...: each run's wall
seconds and its peak anonymous memory (RssAnon of /proc/PID/status, read
every 2 ms: what the kernel cannot drop or write back; the mapped table's
pages are file pages it can), in bytes a sample, and the ratio B / A of each
pair. The two outputs are compared sample by sample once.

    bench/scratch.py [--build build/release] [--log2 23] [--num-imf 8]
                     [--rounds 5] [--warmup 1] [--cores 14] [--threads 1] [--scratch FOLDER]
                     [--signal noise|tones]

The input is 2^LOG2 samples (16-bit, 44.1 kHz) of white noise, the case with
the most extrema and so the most knots, or of three tones with a little noise,
whose rows take few iterations, so that the file's writes and reads weigh
the most; OMP_NUM_THREADS=THREADS on the cores given (taskset -c).
"""

import argparse
import array
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import wave


def make_input(path, samples, shape):
    random.seed(1)
    if shape == "noise":
        values = (random.gauss(0, 3000) for _ in range(samples))
    else:  # three tones, periods of 8, 64 and 512 samples, and a little noise
        values = (8000 * (math.sin(2 * math.pi * t / 8) + 0.5 * math.sin(2 * math.pi * t / 64)
                          + 0.25 * math.sin(2 * math.pi * t / 512)) + random.gauss(0, 30)
                  for t in range(samples))
    values = array.array("h", (max(-32767, min(32767, int(v))) for v in values))
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(44100)
        f.writeframes(values.tobytes())


def anon_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(command, folder, env):
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL)
    peak = 0
    while child.poll() is None:
        peak = max(peak, anon_kib(child.pid))
        time.sleep(0.002)
    wall = time.monotonic() - start
    if child.returncode != 0:
        sys.exit(f"{command} failed with status {child.returncode}")
    return wall, peak


def spread(values):
    return f"median {statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(root, "build", "release"))
    parser.add_argument("--log2", type=int, default=23)
    parser.add_argument("--num-imf", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1, help="rounds run first, not counted")
    parser.add_argument("--cores", default="14")
    parser.add_argument("--threads", default="1", help="OMP_NUM_THREADS")
    parser.add_argument("--signal", choices=("noise", "tones"), default="noise")
    parser.add_argument("--scratch", help="the scratch folder (default: the run's own)")
    args = parser.parse_args()
    vardel = os.path.join(os.path.abspath(args.build), "Vardel")
    samples = 1 << args.log2
    with tempfile.TemporaryDirectory() as work:
        make_input(os.path.join(work, "in.wav"), samples, args.signal)
        # Between the two forms' needs: the library's rule is (num_IMF + 5)
        # doubles a sample with the table, 44.5 bytes without it.
        whole = (args.num_imf + 5) * 8 * samples
        spilled = 44.5 * samples
        base = dict(os.environ, OMP_NUM_THREADS=args.threads)
        base.pop("VARDEL_MEMORY_LIMIT", None)
        on_file = dict(base, VARDEL_MEMORY_LIMIT=str(int((whole + spilled) / 2)),
                       VARDEL_SCRATCH=args.scratch or work)
        cases = {"A": base, "B": on_file}
        figures = {"A": [], "B": []}
        for round_ in range(args.warmup + args.rounds):
            for name, env in cases.items():
                command = ["taskset", "-c", args.cores, vardel, "in.wav", f"{name}.wav",
                           str(args.num_imf), "0.5", "off"]
                wall, peak = run(command, work, env)
                if round_ >= args.warmup:
                    figures[name].append((wall, peak * 1024 / samples))
        with wave.open(os.path.join(work, "A.wav")) as a, \
                wave.open(os.path.join(work, "B.wav")) as b:
            same = a.readframes(samples) == b.readframes(samples)
    print(f"== {time.strftime('%Y-%m-%d', time.gmtime())}, 2^{args.log2} samples of "
          f"{args.signal}, "
          f"num_IMF {args.num_imf}, {args.threads} threads on cores {args.cores}; "
          f"outputs {'equal' if same else 'DIFFER'}")
    for name, label in (("A", "table in memory"), ("B", "table on file")):
        walls = [w for w, _ in figures[name]]
        peaks = [p for _, p in figures[name]]
        print(f"{name} {label:16s} wall s: {spread(walls)}; anon bytes a sample: {spread(peaks)}")
    ratios = [b[0] / a[0] for a, b in zip(figures["A"], figures["B"])]
    print(f"B / A wall, pair by pair: {spread(ratios)}")


if __name__ == "__main__":
    main()
