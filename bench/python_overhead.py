#!/usr/bin/python3
"""The Python module's overhead over the C++ call it wraps: decompose() and
choose() on 2^20 samples of white noise against BM_LibraryCall, the same two
calls from C++ on the same samples (handed over in a 64-bit float WAV), three
runs each, one after the other in turn. The overhead is taken from the fastest
run of each, which other work on a shared machine disturbs least; the medians
are printed too.

Usage: bench/python_overhead.py [build folder, default build/release]
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build" / "release").resolve()
sys.path.insert(0, str(build / "python"))

import numpy as np  # noqa: E402

import vardel  # noqa: E402

n = 1 << 20
x = np.random.default_rng(7).standard_normal(n)
scratch = tempfile.TemporaryDirectory()
signal_file = pathlib.Path(scratch.name) / "noise.wav"
vardel.write(str(signal_file), x, vardel.StreamInfo.double_wav())


def cpp_run():
    done = subprocess.run(
        [str(build / "bench" / "vardel_bench"), "--benchmark_filter=BM_LibraryCall",
         "--benchmark_repetitions=1", "--benchmark_format=json"], capture_output=True, text=True,
        check=True, env={**os.environ, "VARDEL_BENCH_SIGNAL": str(signal_file)})
    return [b["real_time"] for b in json.loads(done.stdout)["benchmarks"]
            if b.get("run_type") == "iteration"][0]


# Alternating, so that a change in the machine's load falls on both alike.
python_times, runs = [], []
for _ in range(3):
    started = time.perf_counter()
    d = vardel.decompose(x, 10)
    r = vardel.choose(d, 0.5)
    python_times.append(time.perf_counter() - started)
    del d, r
    runs.append(cpp_run())

print(f"threads: {os.environ.get('OMP_NUM_THREADS', 'all')}")
for name, times in (("C++ decompose + choose, 2^20 samples, 10 IMFs", runs),
                    ("Python, the same calls", python_times)):
    listed = ", ".join(f"{t:.3f}" for t in times)
    print(f"{name:47}: fastest {min(times):.3f} s, median {statistics.median(times):.3f} s"
          f" (runs {listed})")
cpp, py = min(runs), min(python_times)
cpp_median, py_median = statistics.median(runs), statistics.median(python_times)
print(f"overhead: {100 * (py - cpp) / cpp:+.2f} % (fastest runs), "
      f"{100 * (py_median - cpp_median) / cpp_median:+.2f} % (medians)")
