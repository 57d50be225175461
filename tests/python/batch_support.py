"""What the batch's tests share: inputs, running vardel-batch, Vardel and
vardel-inspect beside it, comparing outputs bit for bit, and a scheduler with
workers of its own on 127.0.0.1."""

import csv
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path

import numpy as np

import vardel
from vardel import batch

VARDEL = os.environ["VARDEL_BINARY"]
INSPECT = os.environ["VARDEL_INSPECT_BINARY"]
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PYTHON = sys.executable
# A hang fails the test instead of holding the suite.
BATCH_TIMEOUT = 240
GRID = [(6, 0.3), (6, 0.7), (8, 0.3), (8, 0.7)]


def batch_command(*args):
    return [PYTHON, "-m", "vardel.batch", *map(str, args)]


def run_batch(*args, cwd=None, timeout=BATCH_TIMEOUT):
    return subprocess.run(batch_command(*args), cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


# --- inputs -------------------------------------------------------------------


def write_text(path, samples):
    # repr reads back to the same double with %lf.
    path.write_text("\n".join(repr(float(v)) for v in samples) + "\n")
    return path


def write_pcm16(path, channels, rate=16000):
    """A 16-bit WAV from (frames, channels) values in [-1, 1)."""
    codes = np.clip(np.rint(np.asarray(channels) * 32768), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as handle:
        handle.setnchannels(codes.shape[1])
        handle.setsampwidth(2)
        handle.setframerate(rate)
        handle.writeframes(codes.tobytes())
    return path


def tones(n, rate, seed, loud=False):
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    x = 0.4 * np.sin(2 * np.pi * 440 * t) + 0.25 * np.sin(2 * np.pi * 7 * t) * np.sin(
        2 * np.pi * 1300 * t) + 0.05 * rng.standard_normal(n)
    if loud:  # near full scale, so that rebuilt samples go past it
        x = 0.98 * x / np.max(np.abs(x))
    return x


# --- comparing ------------------------------------------------------------------


def assert_same_samples(actual_path, expected_path):
    """Both files' samples as libsndfile reads them, bit for bit, and the
    same stream description."""
    actual, actual_info = vardel.read(str(actual_path))
    expected, expected_info = vardel.read(str(expected_path))
    for name in ("frames", "samplerate", "channels", "format"):
        assert getattr(actual_info, name) == getattr(expected_info, name), (actual_path, name)
    a = actual.reshape(-1).view(np.uint64)
    e = expected.reshape(-1).view(np.uint64)
    assert a.shape == e.shape, actual_path
    differ = np.flatnonzero(a != e)
    assert differ.size == 0, f"{actual_path}: first difference at value {differ[:1]}"


def vardel_run(input_path, num_imf, threshold, folder):
    """Vardel's own output for one combination, and its standard output. One
    thread gives the same bits, and does not fight the other tests' threads
    for the cores."""
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([VARDEL, str(Path(input_path).absolute()), "out.wav", str(num_imf),
                           repr(threshold)], cwd=folder, capture_output=True, text=True,
                          timeout=BATCH_TIMEOUT, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    return folder / "out.wav", done.stdout


def inspect_summary(input_path, num_imf, threshold, folder):
    """Per channel: windows, hits, average cut IMF and sifting iterations per
    IMF, from vardel-inspect's report."""
    done = subprocess.run([INSPECT, str(input_path), str(num_imf), repr(threshold),
                           str(folder)], capture_output=True, text=True, timeout=BATCH_TIMEOUT,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    channels = re.findall(
        r"Channel \d+: (\d+) samples, (\d+) windows, (\d+) hits\n"
        r"  Average cut IMF[^:\n]*: (\S+)\n  Sifting iterations per IMF:([ \d]*)\n", done.stdout)
    assert channels, done.stdout
    return [{"samples": int(s), "windows": int(w), "hits": int(h), "average_cut_imf": a,
             "iterations": sum(int(i) for i in its.split())}
            for s, w, h, a, its in channels]


def read_summary(out):
    with open(out / "summary.csv", newline="") as handle:
        reader = csv.DictReader(handle)
        assert tuple(reader.fieldnames) == batch.SUMMARY_COLUMNS
        return list(reader)


PAGE_FILES = {"index.html", "page.js", "page.css"}


def tree(out):
    """Every file under `out`, relative, hidden ones included, but for the
    listening pages and their sounds (test_pages checks those)."""
    return sorted(str(p.relative_to(out)) for p in out.rglob("*") if not p.is_dir()
                  and p.name not in PAGE_FILES and not p.name.startswith("listen_"))


def expected_tree(folders, combinations, extensions):
    names = ["summary.csv"]
    for folder in folders:
        names.append(f"{folder}/manifest.json")
        names.extend(f"{folder}/k{k}_t{batch.threshold_text(t)}{extensions[folder]}"
                     for k, t in combinations)
    return sorted(names)


def samples_bits(path):
    x, _ = vardel.read(str(path))
    return x.reshape(-1).view(np.uint64).copy()


# --- processes -----------------------------------------------------------------------


def start(command, **kwargs):
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, **kwargs)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def scheduler_address(scheduler_file):
    """The scheduler's address once its file is written whole, else None: the
    file appears before its contents."""
    try:
        return json.loads(scheduler_file.read_text())["address"]
    except (OSError, ValueError, KeyError):
        return None


# Dask runs a task again when its worker dies, up to allowed-failures times;


def cluster(tmp_path, workers, env=None):
    """A scheduler and `workers` single-threaded workers on 127.0.0.1, no
    nanny: (processes, address)."""
    scheduler_file = tmp_path / f"scheduler{len(list(tmp_path.glob('scheduler*')))}.json"
    processes = [start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                        "--no-dashboard", "--scheduler-file", scheduler_file],
                       env=dict(os.environ, **(env or {})))]
    address = wait_for(lambda: scheduler_address(scheduler_file), 60, "the scheduler")
    for _ in range(workers):
        processes.append(worker(address, tmp_path))
    if workers:
        # Every worker connected before the test goes on: on a busy machine
        # a batch started at once would first say that none is.
        from distributed import Client

        with Client(address, timeout="60s") as client:
            client.wait_for_workers(workers, timeout=60)
    return processes, address


def worker(address, tmp_path, env=None, shell_before=None):
    """One single-threaded worker of `address`, no nanny; with
    `shell_before`, in mount and host-name namespaces of its own, after
    those shell commands (a host that sees the output folder otherwise)."""
    command = ["dask", "worker", address, "--host", "127.0.0.1", "--nthreads", "1",
               "--no-nanny", "--no-dashboard", "--local-directory", str(tmp_path / "workers")]
    if shell_before is not None:
        command = ["unshare", "--mount", "--uts", "--propagation", "private", "sh", "-ec",
                   f'{shell_before}\nexec "$@"', "sh", *command]
    return start(command, env=dict(env if env is not None else os.environ, OMP_NUM_THREADS="1"))


def namespaces_available():
    """Why a worker cannot have namespaces of its own here, or None."""
    try:
        done = subprocess.run(["unshare", "--mount", "--uts", "--propagation", "private", "sh",
                               "-ec", "mount -t tmpfs tmpfs /mnt && hostname probe"],
                              capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"unshare cannot run: {error}"
    return None if done.returncode == 0 else f"no mount namespace here: {done.stderr.strip()}"


class Lines:
    """A process's standard error read line by line as it comes, so that a
    test can wait for one line and still have them all at the end."""

    def __init__(self, stream):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line)

    def wait_for(self, text, timeout):
        return wait_for(lambda: any(text in line for line in self.lines), timeout,
                        f"a line with {text!r}")

    def text(self, timeout=60):
        self._thread.join(timeout)
        return "".join(self.lines)


class Proxy:
    """A TCP relay on 127.0.0.1 to `address` (tcp://HOST:PORT); cut() drops
    every connection through it, as a link that fails for a moment: new
    ones go through again."""

    def __init__(self, address):
        host, port = address.rsplit("//", 1)[1].rsplit(":", 1)
        self._target = (host, int(port))
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"tcp://127.0.0.1:{self._listener.getsockname()[1]}"
        self._sockets = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                near, _ = self._listener.accept()
            except OSError:
                return
            try:
                far = socket.create_connection(self._target)
            except OSError:
                near.close()
                continue
            with self._lock:
                self._sockets += [near, far]
            for a, b in ((near, far), (far, near)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self._lock:
            for end in self._sockets:
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                end.close()
            self._sockets = []

    def close(self):
        self._listener.close()
        self.cut()


def snapshot(out):
    """Every file and folder under `out` with its size and modification time."""
    return {str(p.relative_to(out)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in sorted(out.rglob("*"))}


def holder(client, prefix):
    for worker, keys in client.processing().items():
        if any(str(key).startswith(prefix) for key in keys):
            return worker
    return None


class ignore:
    def __init__(self, kind):
        self._kind = kind

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, self._kind)


def children(pid):
    """The processes whose parent is `pid`, with their command lines."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append((int(entry.name), (entry / "cmdline").read_bytes()))
        except (OSError, IndexError, ValueError):
            continue
    return found


# A local cluster's worker stopped as soon as it appears, before it has
