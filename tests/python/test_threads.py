"""The computation releases the GIL, honours threads=, and Ctrl-C stops it."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vardel


class Ticker:
    """Counts every millisecond on a thread of its own while the block runs:
    a call that held the GIL would leave it still until the call returns."""

    def __enter__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._count)
        self._started = time.monotonic()
        self._thread.start()
        return self

    def _count(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.elapsed = time.monotonic() - self._started
        self._stop.set()
        self._thread.join()
        return False

    def ran_alongside(self):
        return self.ticks >= 0.2 * self.elapsed / 0.001 * 0.5


def test_other_threads_run_during_a_decomposition():
    x = np.random.default_rng(2).standard_normal(1 << 17)
    with Ticker() as ticker:
        vardel.decompose(x, 10, threads=1)
    assert ticker.elapsed > 0.05, "the decomposition was too short to tell"
    assert ticker.ran_alongside(), (ticker.ticks, ticker.elapsed)


def test_thread_counts_give_the_same_bits():
    x = np.random.default_rng(3).standard_normal(1 << 16)
    one = vardel.decompose(x, 8, threads=1)
    many = vardel.decompose(x, 8, threads=4)
    assert np.array_equal(one.imfs.view(np.uint64), many.imfs.view(np.uint64))
    a = vardel.choose(one, 0.5, threads=1)
    b = vardel.choose(many, 0.5, threads=3)
    assert np.array_equal(a.output.view(np.uint64), b.output.view(np.uint64))


def test_process_runs_channels_side_by_side_with_the_same_bits_and_without_the_gil():
    rng = np.random.default_rng(5)
    t = np.arange(1 << 14)
    x = np.stack([np.sin(0.002 * (c + 1) * t) + 0.1 * rng.standard_normal(t.size)
                  for c in range(8)], axis=1)
    one, choices_one = vardel.process(x, 7, 0.5, threads=1)
    for threads in (3, 8):
        many, choices = vardel.process(x, 7, 0.5, threads=threads)
        assert np.array_equal(one.view(np.uint64), many.view(np.uint64)), threads
        for a, b in zip(choices_one, choices):
            assert np.array_equal(a.cut_imf, b.cut_imf)
            assert np.array_equal(a.removed.view(np.uint64), b.removed.view(np.uint64))
    with Ticker() as ticker:
        vardel.process(x, 7, 0.5, threads=3)
    if ticker.elapsed > 0.05:
        assert ticker.ran_alongside(), (ticker.ticks, ticker.elapsed)


def test_an_absurd_thread_count_is_capped_to_the_machine():
    x = np.random.default_rng(4).standard_normal(1 << 15)
    one = vardel.decompose(x, 6, threads=1)
    for threads in (99999, 50000):
        many = vardel.decompose(x, 6, threads=threads)
        assert np.array_equal(one.imfs.view(np.uint64), many.imfs.view(np.uint64))
        chosen = vardel.choose(many, 0.5, threads=threads)
        assert np.array_equal(vardel.choose(one, 0.5, threads=1).output.view(np.uint64),
                              chosen.output.view(np.uint64))


CHILD = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    import vardel

    def resident_kib():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    x = np.random.default_rng(0).standard_normal(1 << 21)
    before = resident_kib()
    print("ready", flush=True)
    try:
        vardel.decompose(x, 14, threads=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        print(f"interrupted {caught!r} {resident_kib() - before}", flush=True)
""")


def test_ctrl_c_interrupts_a_long_decomposition():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the sifting of the first rows
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split()
    assert words and words[0] == "interrupted", (out, err)
    delay = float(words[1]) - sent
    grown_kib = int(words[2])
    assert delay < 1.0, f"KeyboardInterrupt came {delay:.2f} s after the signal"
    # The table alone would be 14 x 2^21 doubles, 229 MiB; what was taken
    # is given back.
    assert grown_kib < 48 * 1024, f"{grown_kib} KiB still held"
    assert child.returncode == 0


SIDE_BY_SIDE_CHILD = textwrap.dedent("""
    import sys, tempfile, time
    import numpy as np
    import vardel

    # Three silent channels, done at once, and one of noise that takes
    # seconds: most often the calling thread is left with no channel of its
    # own while another thread sifts the noise.
    x = np.zeros((1 << 20, 4))
    x[:, 3] = np.random.default_rng(0).standard_normal(1 << 20)
    folder = tempfile.mkdtemp()
    path = folder + "/in.wav"
    vardel.write(path, x, vardel.StreamInfo.double_wav(8000, 4))
    print("ready", flush=True)
    try:
        if sys.argv[1] == "process":
            vardel.process(x, 14, 0.5, threads=4)
        else:
            vardel.sweep(path, [(14, 0.5)], threads=4)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic()!r}", flush=True)
""")


@pytest.mark.parametrize("call", ["process", "sweep"])
def test_ctrl_c_reaches_channels_side_by_side(call):
    """Once the calling thread's own channels are done, it still hears
    Ctrl-C for the channels other threads are running."""
    child = subprocess.Popen([sys.executable, "-c", SIDE_BY_SIDE_CHILD, call],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # the silent channels are long done; the noise is not
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split()
    assert words and words[0] == "interrupted", (out, err)
    delay = float(words[1]) - sent
    assert delay < 1.0, f"KeyboardInterrupt came {delay:.2f} s after the signal"
