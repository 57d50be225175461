#!/usr/bin/python3
"""vardel-batch beside a shell loop: the same corpus through vardel-batch's
local cluster and through `xargs -P N` of Vardel, on the same N processors,
in alternating rounds of one sitting.

    PYTHONPATH=build/release/python bench/batch_loop.py [--vardel build/release/Vardel]
        [--files 60] [--cpus 0,1] [--rounds 5] [--num-imf 8] [--threshold 0.5]

The corpus is --files 16-bit WAVs of 3 to 10 s at 16 kHz (tones and noise,
the lengths spread evenly), one combination for each: what a shell loop
does. Both commands run with their processor affinity set to --cpus, so
that vardel-batch sizes its cluster to them as `xargs -P` is told to; each
Vardel runs on one thread (OMP_NUM_THREADS=1), as each of the batch's tasks
does. Prints each round's wall seconds, the medians with their spread and
the median of the round-by-round ratio batch / loop.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

# The corpus is made as bench/batch.py makes its own.
from batch import write_clip


def generate(folder: Path, files: int, rate: int) -> list[Path]:
    # The lengths spread evenly from 3 to 10 s.
    return [write_clip(folder / f"clip{i:03d}.wav", 3 + 7 * i / max(files - 1, 1), rate, 2000 + i)
            for i in range(files)]


def timed(command, cpus, env, cwd) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{command[:3]} failed ({done.returncode}): {done.stderr}")
    return wall


def spread(values) -> str:
    return f"{statistics.median(values):.2f} s (min {min(values):.2f}, max {max(values):.2f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vardel", default=shutil.which("Vardel") or "Vardel")
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--num-imf", default="8")
    parser.add_argument("--threshold", default="0.5")
    args = parser.parse_args()
    cpus = {int(c) for c in args.cpus.split(",")}
    vardel = str(Path(args.vardel).resolve())
    env = dict(os.environ, OMP_NUM_THREADS="1")

    work = Path(tempfile.mkdtemp(prefix="vardel-batch-loop."))
    try:
        paths = generate(work, args.files, args.rate)
        listing = work / "files.txt"
        listing.write_text("".join(f"{p}\n" for p in paths))
        seconds = sum(wave.open(str(p)).getnframes() for p in paths) / args.rate
        print(f"{args.files} files, {seconds:.0f} s of sound at {args.rate} Hz, num_IMF "
              f"{args.num_imf}, threshold {args.threshold}, processors {sorted(cpus)}")
        batch = [sys.executable, "-m", "vardel.batch", "--num-imf", args.num_imf,
                 "--threshold", args.threshold, "--out", "out", "--list", str(listing)]
        # Each Vardel in a folder of its own, as the batch gives each file.
        loop = ["sh", "-c", f'xargs -P {len(cpus)} -n 1 sh -c \'d=out/$(basename "$1" .wav); '
                f'mkdir -p "$d" && cd "$d" && exec "{vardel}" "$1" out.wav {args.num_imf} '
                f'{args.threshold}\' sh < "{listing}"']
        walls = {"batch": [], "loop": []}
        ratios = []
        for round_number in range(args.rounds + 1):  # the first warms the caches
            pair = {}
            for name, command in (("batch", batch), ("loop", loop)):
                folder = work / name
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
                pair[name] = timed(command, cpus, env, folder)
            if round_number:
                for name, wall in pair.items():
                    walls[name].append(wall)
                ratios.append(pair["batch"] / pair["loop"])
                print(f"round {round_number}: vardel-batch {pair['batch']:.2f} s, "
                      f"xargs -P {len(cpus)} {pair['loop']:.2f} s")
        print(f"vardel-batch:      {spread(walls['batch'])}")
        print(f"xargs -P {len(cpus)} Vardel: {spread(walls['loop'])}")
        print(f"ratio batch / loop: median {statistics.median(ratios):.3f} "
              f"(min {min(ratios):.3f}, max {max(ratios):.3f})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
