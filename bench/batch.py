#!/usr/bin/python3
"""vardel-batch's scaling: a corpus of generated recordings through a local
cluster of 1, 2, 4, ... workers, against the sum of one decomposition per file.

    PYTHONPATH=build/release/python bench/batch.py [--files 64] [--seconds 10]
        [--rate 16000] [--workers 1,2,4,8,15] [--keep DIR]

Each file is a 16-bit WAV of tones and noise at --rate; the grid is num_IMF 8
and 10 by thresholds 0.3, 0.5 and 0.7. The baseline decomposes every file
once, one after another on one thread in this process, with the largest
num_IMF: what the batch must do at least. The figure to meet is
wall <= 1.15 x (that sum / workers).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

import vardel


def write_clip(path: Path, seconds: float, rate: int, seed: int) -> Path:
    """A 16-bit mono WAV of tones and noise drawn from `seed`."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    f1, f2, f3 = rng.uniform(80, 400), rng.uniform(2, 9), rng.uniform(600, 3000)
    x = (0.3 * np.sin(2 * np.pi * f1 * t) + 0.2 * np.sin(2 * np.pi * f2 * t)
         * np.sin(2 * np.pi * f3 * t) + 0.05 * rng.standard_normal(n))
    codes = np.clip(np.rint(x * 32768), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as handle:
        handle.setnchannels(1)
        handle.setsampwidth(2)
        handle.setframerate(rate)
        handle.writeframes(codes.tobytes())
    return path


def generate(folder: Path, files: int, seconds: float, rate: int) -> list[Path]:
    return [write_clip(folder / f"rec{i:03d}.wav", seconds, rate, 1000 + i)
            for i in range(files)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=16000)
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, 8, cores} - {c for c in (2, 4, 8) if c > cores})
    parser.add_argument("--workers", default=",".join(map(str, counts)))
    parser.add_argument("--keep", type=Path, help="generate into and keep this folder")
    args = parser.parse_args()

    work = args.keep or Path(tempfile.mkdtemp(prefix="vardel-batch-bench."))
    work.mkdir(parents=True, exist_ok=True)
    try:
        paths = generate(work, args.files, args.seconds, args.rate)
        largest = 10
        decomposing = 0.0
        for path in paths:
            x, _ = vardel.read(str(path))
            start = time.perf_counter()
            vardel.decompose(x[:, 0], num_imf=largest, threads=1)
            decomposing += time.perf_counter() - start
        print(f"{args.files} files of {args.seconds:g} s at {args.rate} Hz, "
              f"num_IMF 8,10 x threshold 0.3,0.5,0.7; {cores} cores")
        print(f"sum of one decomposition per file (num_IMF {largest}, one thread): "
              f"{decomposing:.1f} s")
        print(f"{'workers':>7} {'wall s':>8} {'speed-up':>8} {'bound s':>8} {'wall/bound':>10}")
        first = None
        for workers in [int(w) for w in args.workers.split(",")]:
            out = work / f"out{workers}"
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            done = subprocess.run(
                [sys.executable, "-m", "vardel.batch", "--num-imf", "8,10", "--threshold",
                 "0.3,0.5,0.7", "--out", str(out), "--workers", str(workers),
                 *map(str, paths)], capture_output=True, text=True)
            wall = time.perf_counter() - start
            if done.returncode != 0:
                print(done.stderr, file=sys.stderr)
                return 1
            first = first or wall
            bound = decomposing / workers
            print(f"{workers:>7} {wall:>8.1f} {first / wall:>8.2f} {bound:>8.1f} "
                  f"{wall / bound:>10.2f}")
            shutil.rmtree(out)
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
