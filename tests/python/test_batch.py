"""vardel-batch beside single Vardel runs: a local cluster, a real scheduler
with a worker killed mid-task, an interrupted batch resumed, the command line
and the progress bar. Everything listens on 127.0.0.1 only."""

import csv
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np
import pytest

import vardel
from vardel import batch

VARDEL = os.environ["VARDEL_BINARY"]
INSPECT = os.environ["VARDEL_INSPECT_BINARY"]
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PYTHON = sys.executable
# A hang fails the test instead of holding the suite.
BATCH_TIMEOUT = 240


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


def tree(out):
    """Every file under `out`, relative, hidden ones included."""
    return sorted(str(p.relative_to(out)) for p in out.rglob("*") if not p.is_dir())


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


# --- a local cluster ------------------------------------------------------------------

GRID = [(6, 0.3), (6, 0.7), (8, 0.3), (8, 0.7)]


def test_local_cluster_matches_single_runs(tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(EXAMPLES / "tones.wav", inputs / "tones.wav")
    shutil.copy(EXAMPLES / "tones.txt", inputs / "tones.txt")
    loud = tones(6000, 16000, 1, loud=True)
    write_pcm16(inputs / "stereo.wav", np.stack([loud, tones(6000, 16000, 2)], axis=1))
    write_text(inputs / "noise.txt", np.random.default_rng(3).standard_normal(5000))
    write_text(inputs / "short.txt", np.ones(1000))
    (inputs / "broken.wav").write_bytes(b"RIFF\x00\x00\x00\x00WAVEjunk")
    good = ["tones.wav", "tones.txt", "stereo.wav", "noise.txt"]
    bad = ["short.txt", "broken.wav", "missing.txt"]
    listed = tmp_path / "files.txt"
    listed.write_text("".join(f"in/{name}\n\n" for name in good + bad))

    done = run_batch("--num-imf", "6,8", "--threshold", "0.3,0.7", "--out", "results",
                     "--workers", 2, "--list", listed, cwd=tmp_path)
    out = tmp_path / "results"
    assert done.returncode == 1, done.stderr
    # Not a terminal: no progress bar, only the count.
    assert done.stderr == ("vardel-batch: 7 files: 4 succeeded, 3 failed; summary in "
                           "results/summary.csv\n")

    # Two tones folders: the same name twice gets the path's hash.
    folders = batch.folder_names([str(inputs / name) for name in good], out)
    assert folders[0].startswith("tones-") and folders[1].startswith("tones-")
    assert folders[2:] == ["stereo", "noise"]
    extensions = dict(zip(folders, [".wav"] * 4))
    assert tree(out) == expected_tree(folders, GRID, extensions)

    rows = read_summary(out)
    by_input = {}
    for row in rows:
        by_input.setdefault(row["input"], []).append(row)
    assert list(by_input) == [f"in/{name}" for name in good + bad]

    for name, folder in zip(good, folders):
        channels = 2 if name == "stereo.wav" else 1
        file_rows = by_input[f"in/{name}"]
        # Grid order, then channel order.
        assert [(int(r["num_imf"]), float(r["threshold"]), int(r["channel"])) for r in
                file_rows] == [(k, t, c + 1) for k, t in GRID for c in range(channels)]
        for k, t in GRID:
            reference, stdout = vardel_run(inputs / name, k, t, tmp_path / "ref" / folder / f"{k}_{t}")
            output = f"{folder}/k{k}_t{batch.threshold_text(t)}.wav"
            assert_same_samples(out / output, reference)
            expected = inspect_summary(inputs / name, k, t, tmp_path / "inspect" / folder / f"{k}_{t}")
            averages = re.findall(r"Valor medio da primeira IMF extraida: (\S+)\n", stdout)
            for c in range(channels):
                row = next(r for r in file_rows if (int(r["num_imf"]), float(r["threshold"]),
                                                    int(r["channel"])) == (k, t, c + 1))
                assert row["status"] == "ok"
                assert row["output"] == output
                assert row["threshold"] == repr(t)
                assert row["average_cut_imf"] == averages[c] == expected[c]["average_cut_imf"]
                for column in ("samples", "windows", "hits", "iterations"):
                    assert int(row[column]) == expected[c][column], (name, k, t, c, column)
                assert float(row["seconds"]) >= 0
                if name != "stereo.wav":
                    assert row["saturated"] == "0"

    # The loud channel's saturated samples, counted on Vardel's doubles: the
    # same channel as a text input gives them unrounded.
    left = vardel.read(str(inputs / "stereo.wav"))[0][:, 0]
    write_text(tmp_path / "left.txt", left)
    for k, t in GRID:
        doubles, _ = vardel_run(tmp_path / "left.txt", k, t, tmp_path / "left" / f"{k}_{t}")
        codes = np.rint(vardel.read(str(doubles))[0][:, 0] * 32767)
        over = int(np.count_nonzero((codes > 32767) | (codes < -32768)))
        row = next(r for r in by_input["in/stereo.wav"]
                   if (int(r["num_imf"]), float(r["threshold"]), r["channel"]) == (k, t, "1"))
        assert int(row["saturated"]) == over
    assert any(int(r["saturated"]) > 0 for r in by_input["in/stereo.wav"])

    # Each bad file: one row with its reason, nothing else filled in.
    reasons = {"short.txt": "1000 samples", "broken.wav": "in/broken.wav",
               "missing.txt": "in/missing.txt"}
    for name in bad:
        (row,) = by_input[f"in/{name}"]
        assert reasons[name] in row["status"] and "\n" not in row["status"], row
        assert all(row[c] == "" for c in batch.SUMMARY_COLUMNS if c not in ("input", "status"))


# --- a real scheduler and two workers, one of them killed --------------------------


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
# past that the file is reported as failed and the others still finish.
@pytest.mark.parametrize("allowed_failures", [3, 0])
def test_scheduler_with_a_worker_killed_mid_task(tmp_path, allowed_failures):
    from distributed import Client

    rng = np.random.default_rng(4)
    # The long one takes seconds to decompose, long enough to be caught.
    names = ["long.txt"] + [f"short{i}.txt" for i in range(4)]
    write_text(tmp_path / "long.txt", rng.standard_normal(1 << 18))
    for name in names[1:]:
        write_text(tmp_path / name, tones(4096, 8000, int(name[5])))

    scheduler_file = tmp_path / "scheduler.json"
    processes = []
    try:
        processes.append(start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                "--no-dashboard", "--scheduler-file", scheduler_file],
                               env=dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES=
                                        str(allowed_failures))))
        address = wait_for(lambda: scheduler_address(scheduler_file), 60, "the scheduler")
        for _ in range(2):
            # Their files in the test's folder: the killed one leaves its lock.
            processes.append(start(["dask", "worker", address, "--host", "127.0.0.1",
                                    "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                    "--local-directory", tmp_path / "workers"],
                                   env=dict(os.environ, OMP_NUM_THREADS="1")))
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            pids = client.run(os.getpid)
            run = start(batch_command("--num-imf", 8, "--threshold", 0.5, "--out", "results",
                                      "--scheduler", address, *names), cwd=tmp_path)
            processes.append(run)

            def holder():
                for worker, keys in client.processing().items():
                    if any(str(key).startswith("vardel-long-") for key in keys):
                        return worker
                return None

            # processing() names the worker a task is assigned to; the task has
            # started once its worker has nothing else before it.
            worker = wait_for(holder, 120, "the long task on a worker")
            time.sleep(0.5)
            assert holder() == worker  # still at it: the decomposition takes seconds
            os.kill(pids[worker], signal.SIGKILL)
            _, err = run.communicate(timeout=BATCH_TIMEOUT)
            failed = 0 if allowed_failures else 1
            assert run.returncode == (1 if failed else 0), err
            assert err.endswith(f"vardel-batch: 5 files: {5 - failed} succeeded, {failed} "
                                "failed; summary in results/summary.csv\n"), err
            assert len(client.scheduler_info()["workers"]) == 1
    finally:
        for process in reversed(processes):
            stop(process)

    out = tmp_path / "results"
    done = names[failed:]
    folders = [name[:-4] for name in done]
    assert tree(out) == expected_tree(folders, [(8, 0.5)], dict.fromkeys(folders, ".wav"))
    rows = read_summary(out)
    assert [r["input"] for r in rows] == names
    assert all(r["status"] == "ok" for r in rows[failed:])
    if failed:
        assert "worker died" in rows[0]["status"] and rows[0]["output"] == "", rows[0]
    for name, folder in zip(done, folders):
        reference, _ = vardel_run(tmp_path / name, 8, 0.5, tmp_path / "ref" / folder)
        assert_same_samples(out / folder / "k8_t0.5.wav", reference)


# --- an interrupted batch, resumed ------------------------------------------------------


def test_interrupted_batch_resumes_to_the_same_outputs(tmp_path):
    rng = np.random.default_rng(5)
    names = [f"n{i}.txt" for i in range(8)]
    for name in names:
        # Large enough that the batch is still under way when interrupted.
        write_text(tmp_path / name, rng.standard_normal(1 << 17))
    arguments = ["--num-imf", "6,8", "--threshold", "0.3,0.7", "--out", "results",
                 "--workers", 2, *names]
    out = tmp_path / "results"

    # As Ctrl-C on a terminal: the signal goes to the whole process group.
    run = start(batch_command(*arguments), cwd=tmp_path, start_new_session=True)
    try:
        wait_for(lambda: len(list(out.glob("*/manifest.json"))) >= 1, 120, "a first output")
        os.killpg(run.pid, signal.SIGINT)
        _, err = run.communicate(timeout=60)
    finally:
        stop(run)
    assert run.returncode == 130, err
    assert re.fullmatch(r"vardel-batch: interrupted with \d of 8 files done; run the same "
                        r"command again to continue\n", err), err
    # What is there is complete and recorded; nothing half-written.
    before = {}
    for manifest in out.glob("*/manifest.json"):
        for entry in json.loads(manifest.read_text())["combinations"].values():
            path = manifest.parent / entry["output"]
            before[path] = path.stat().st_mtime_ns
    assert before
    assert set(tree(out)) == {str(p.relative_to(out)) for p in before} | {
        str(m.relative_to(out)) for m in out.glob("*/manifest.json")}

    kept = sum(len(json.loads(m.read_text())["combinations"]) == len(GRID)
               for m in out.glob("*/manifest.json"))
    assert f"interrupted with {kept} of 8 files done" in err
    done = run_batch(*arguments, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == (f"vardel-batch: 8 files: 8 succeeded, 0 failed ({kept} already "
                           f"complete); summary in results/summary.csv\n")
    for path, mtime in before.items():  # not redone
        assert path.stat().st_mtime_ns == mtime, path

    # The same as a batch that ran through.
    whole = run_batch(*[("whole" if a == "results" else a) for a in arguments], cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    folders = [name[:-4] for name in names]
    assert tree(out) == tree(tmp_path / "whole") == expected_tree(
        folders, GRID, dict.fromkeys(folders, ".wav"))
    for name in tree(out):
        if name.endswith(".wav"):
            np.testing.assert_array_equal(samples_bits(out / name),
                                          samples_bits(tmp_path / "whole" / name))

    def without_seconds(rows):
        return [{k: v for k, v in row.items() if k != "seconds"} for row in rows]

    assert without_seconds(read_summary(out)) == without_seconds(read_summary(tmp_path / "whole"))

    # A changed input is redone, and only it; --force redoes everything.
    first = out / "n0" / "k6_t0.3.wav"
    other = out / "n1" / "k6_t0.3.wav"
    stamps = first.stat().st_mtime_ns, other.stat().st_mtime_ns
    write_text(tmp_path / "n0.txt", rng.standard_normal(1 << 12))
    done = run_batch(*arguments, cwd=tmp_path)
    assert done.returncode == 0 and "(7 already complete)" in done.stderr, done.stderr
    assert first.stat().st_mtime_ns != stamps[0] and other.stat().st_mtime_ns == stamps[1]
    assert read_summary(out)[0]["samples"] == str(1 << 12)
    done = run_batch(*arguments, "--force", cwd=tmp_path)
    assert done.returncode == 0 and "already complete" not in done.stderr, done.stderr
    assert other.stat().st_mtime_ns != stamps[1]


# --- the command line ------------------------------------------------------------------------


@pytest.mark.parametrize("arguments, message", [
    ([], "the following arguments are required: --num-imf, --threshold, --out"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o"], "no input files"),
    # vardel-sweep's words: the two read the grid by one rule.
    (["--num-imf", "8,x", "--threshold", "0.5", "--out", "o", "f"],
     '--num-imf "x" is not a number of IMFs (0 to 2147483647)'),
    (["--num-imf", "-1", "--threshold", "0.5", "--out", "o", "f"],
     '--num-imf "-1" is not a number of IMFs'),
    (["--num-imf", "8", "--threshold", "0.5;0.7", "--out", "o", "f"],
     '--threshold "0.5;0.7" is not a number'),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--workers", "0", "f"],
     "0 is not at least 1"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--scheduler", "tcp://127.0.0.1:1",
      "--workers", "2", "f"], "--workers is for the local cluster"),
    # Not the current folder, whose summary.csv it would replace.
    (["--num-imf", "8", "--threshold", "0.5", "--out", "", "f"], "--out is empty"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--heartbeat-timeout", "0", "f"],
     "0 is not a positive number of seconds"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--list", "absent.txt"],
     "--list absent.txt: No such file or directory"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--bogus", "f"],
     "unrecognized arguments: --bogus"),
])
def test_bad_command_lines(tmp_path, arguments, message):
    done = run_batch(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vardel-batch: ")
    assert message in done.stderr, done.stderr
    assert list(tmp_path.iterdir()) == []


def test_help_version_and_an_unusable_output_folder(tmp_path):
    done = run_batch("--help")
    assert done.returncode == 0 and "--scheduler" in done.stdout and done.stderr == ""
    done = run_batch("--version")
    assert done.returncode == 0 and done.stdout == f"vardel-batch {vardel.__version__}\n"
    (tmp_path / "taken").write_text("")
    done = run_batch("--num-imf", "8", "--threshold", "0.5", "--out", "taken",
                     EXAMPLES / "tones.wav", cwd=tmp_path)
    assert done.returncode == 1
    assert re.fullmatch(r"vardel-batch: taken: cannot make the output folder: .+\n", done.stderr)


def test_unreachable_scheduler_is_one_line(tmp_path):
    # Nothing listens on port 9; Dask's connect timeout, shortened.
    done = subprocess.run(
        batch_command("--num-imf", "8", "--threshold", "0.5", "--out", "o", "--scheduler",
                      "tcp://127.0.0.1:9", EXAMPLES / "tones.wav"), cwd=tmp_path,
        capture_output=True, text=True, timeout=120,
        env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s"))
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vardel-batch: "), done.stderr
    assert "127.0.0.1:9" in done.stderr


def test_folder_names():
    out = Path("/nonexistent-out")
    assert batch.folder_names(["a/x.wav", "b/y.txt", "z"], out) == ["x", "y", "z"]
    names = batch.folder_names(["a/x.wav", "b/x.wav", ".hidden", "summary.csv.txt",
                                "x.wav.flac"], out)
    assert names[0] != names[1] and all(re.fullmatch(r"x-[0-9a-f]{8}", n) for n in names[:2])
    assert re.fullmatch(r"hidden-[0-9a-f]{8}", names[2])
    assert re.fullmatch(r"summary\.csv-[0-9a-f]{8}", names[3])
    assert names[4] == "x.wav"
    # The same inputs give the same names.
    assert batch.folder_names(["a/x.wav", "b/x.wav"], out) == names[:2]


# --- the progress bar -----------------------------------------------------------------------


def test_progress_bar_on_a_terminal_only(tmp_path):
    names = []
    for i in range(3):
        names.append(write_text(tmp_path / f"p{i}.txt", tones(4096, 8000, i)).name)
    controller, terminal = pty.openpty()
    try:
        # The names from standard input, with --list -.
        run = subprocess.Popen(batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "r",
                                             "--workers", 2, "--list", "-"),
                               cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=terminal)
        run.stdin.write("\n".join(names + ["missing.txt"]).encode() + b"\n")
        run.stdin.close()
        os.close(terminal)
        terminal = None
        screen = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            screen += chunk
        run.wait(timeout=BATCH_TIMEOUT)
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert run.returncode == 1
    text = screen.decode().replace("\r\n", "\n")
    assert re.search(r"\[#*\.*\] 0/4 files, 0 failed, 0:0\d elapsed, time left unknown", text)
    assert re.search(r"4/4 files, 1 failed, \d+:\d\d elapsed, 0:00 left", text), text
    # Erased before the count, which stands alone on its line.
    assert text.endswith("\r\x1b[Kvardel-batch: 4 files: 3 succeeded, 1 failed; summary in "
                         "r/summary.csv\n"), repr(text[-200:])


# --- a hand-edited manifest ----------------------------------------------------------------


def _edit(change):
    """An edit of a loaded manifest in place, written back as JSON."""
    def apply(path):
        manifest = json.loads(path.read_text())
        change(manifest)
        path.write_text(json.dumps(manifest))
    return apply


def _replace(make):
    """The manifest replaced by what `make` makes of it."""
    def apply(path):
        path.write_text(json.dumps(make(json.loads(path.read_text()))))
    return apply


def _text(text):
    def apply(path):
        path.write_text(text)
    return apply


def _entry(manifest):
    return next(iter(manifest["combinations"].values()))


def _row(manifest):
    return _entry(manifest)["rows"][0]


# Each edit, and whether it earns a warning (a manifest of another format is
# simply an older one, redone without a word). Every edited file is redone.
MANIFEST_EDITS = [
    ("a list for the manifest", _replace(lambda m: [m]), True),
    ("null for the manifest", _text("null"), True),
    ("not JSON", _text('{"format": 1,'), True),
    ("JSON nested 100,000 deep", _text("[" * 100000 + "]" * 100000), True),
    ("an extra key", _edit(lambda m: m.update(extra=1)), True),
    ("a string for the input's size", _edit(lambda m: m.update(input_size=str(m["input_size"]))),
     True),
    ("null for the combinations", _edit(lambda m: m.update(combinations=None)), True),
    ("a list for an entry", _edit(lambda m: m["combinations"].update(
        {k: [v] for k, v in m["combinations"].items()})), True),
    ("a row without status", _edit(lambda m: _row(m).pop("status")), True),
    ("a row with an extra key", _edit(lambda m: _row(m).update(note="x")), True),
    ("a string for windows", _edit(lambda m: _row(m).update(windows=str(_row(m)["windows"]))),
     True),
    ("true for the channel", _edit(lambda m: _row(m).update(channel=True)), True),
    ("windows that the samples cannot have", _edit(lambda m: _row(m).update(windows=99)), True),
    ("more hits than windows", _edit(lambda m: _row(m).update(hits=10**6)), True),
    ("an average that is no number", _edit(lambda m: _row(m).update(average_cut_imf="abc")),
     True),
    ("an output elsewhere", _edit(lambda m: _entry(m).update(output="../other.wav")), True),
    ("a row's output elsewhere", _edit(lambda m: _row(m).update(output="other/k6_t0.5.wav")),
     True),
    ("no rows", _edit(lambda m: _entry(m).update(rows=[])), True),
    ("a key that names another combination", _edit(lambda m: m.update(
        combinations={"k7_t0.5": v for v in m["combinations"].values()})), True),
    ("another format", _edit(lambda m: m.update(format=0)), False),
]


def test_hand_edited_manifests_are_redone_with_one_warning_each(tmp_path):
    names = [f"e{i}.txt" for i in range(len(MANIFEST_EDITS))]
    for i, name in enumerate(names):
        write_text(tmp_path / name, tones(4096, 8000, i))
    arguments = ["--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 2, *names]
    first = run_batch(*arguments, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    out = tmp_path / "results"
    before = read_summary(out)
    for name, (_, edit, _) in zip(names, MANIFEST_EDITS):
        edit(out / name[:-4] / "manifest.json")

    again = run_batch(*arguments, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    lines = again.stderr.splitlines()
    assert lines[-1] == (f"vardel-batch: {len(names)} files: {len(names)} succeeded, 0 failed; "
                         "summary in results/summary.csv"), again.stderr
    warned = [(what, warns) for what, _, warns in MANIFEST_EDITS]
    for name, (what, warns) in zip(names, warned):
        mine = [line for line in lines if f"results/{name[:-4]}/manifest.json: " in line]
        assert len(mine) == (1 if warns else 0), (what, lines)
        if warns:
            assert mine[0].startswith("vardel-batch: ") and mine[0].endswith(
                f"; {name} is redone"), (what, mine)
    assert len(lines) == sum(w for _, w in warned) + 1, lines

    def without_seconds(rows):
        return [{k: v for k, v in row.items() if k != "seconds"} for row in rows]

    assert without_seconds(read_summary(out)) == without_seconds(before)
    # Written afresh, so a third run skips everything without a word.
    third = run_batch(*arguments, cwd=tmp_path)
    assert third.returncode == 0 and third.stderr.count("\n") == 1, third.stderr
    assert f"({len(names)} already complete)" in third.stderr


# --- inputs that are not regular files, an empty path ----------------------------------------


def test_inputs_that_are_not_regular_files_fail_at_once(tmp_path):
    import socket as sockets

    os.mkfifo(tmp_path / "pipe.txt")  # a worker reading it would wait for ever
    listener = sockets.socket(sockets.AF_UNIX)
    listener.bind(str(tmp_path / "sock.txt"))
    (tmp_path / "x.wav").mkdir()
    write_text(tmp_path / "x.wav" / "data.txt", tones(4096, 8000, 1))
    write_text(tmp_path / "good.txt", tones(4096, 8000, 2))
    try:
        done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 1,
                         "pipe.txt", "/dev/null", "sock.txt", "x.wav", "", "x.wav/data.txt",
                         "good.txt", cwd=tmp_path, timeout=120)
    finally:
        listener.close()
    assert done.returncode == 1, done.stderr
    statuses = {row["input"]: row["status"] for row in read_summary(tmp_path / "results")}
    assert statuses == {
        "pipe.txt": "pipe.txt: is a named pipe, not a regular file",
        "/dev/null": "/dev/null: is a character device, not a regular file",
        "sock.txt": "sock.txt: is a socket, not a regular file",
        # A folder is refused by the library, in every program's words.
        "x.wav": f"Not able to open input file {tmp_path}/x.wav.",
        "": "the input path is empty",
        # Read by its content, as the module reads every input: text.
        "x.wav/data.txt": "ok",
        "good.txt": "ok",
    }, statuses


# --- running from the checkout ----------------------------------------------------------------


def test_the_checkouts_script_runs_with_the_built_package(tmp_path):
    script = Path(__file__).resolve().parents[2] / "python" / "vardel-batch"
    done = subprocess.run([PYTHON, str(script), "--version"], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"vardel-batch {vardel.__version__}\n"


# --- a stopped worker, a lost scheduler ----------------------------------------------------


def _cluster(tmp_path, workers, env=None):
    """A scheduler and `workers` single-threaded workers on 127.0.0.1, no
    nanny: (processes, address)."""
    scheduler_file = tmp_path / f"scheduler{len(list(tmp_path.glob('scheduler*')))}.json"
    processes = [start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                        "--no-dashboard", "--scheduler-file", scheduler_file],
                       env=dict(os.environ, **(env or {})))]
    address = wait_for(lambda: scheduler_address(scheduler_file), 60, "the scheduler")
    for _ in range(workers):
        processes.append(start(["dask", "worker", address, "--host", "127.0.0.1", "--nthreads",
                                "1", "--no-nanny", "--no-dashboard", "--local-directory",
                                tmp_path / "workers"], env=dict(os.environ, OMP_NUM_THREADS="1")))
    return processes, address


def _holder(client, prefix):
    for worker, keys in client.processing().items():
        if any(str(key).startswith(prefix) for key in keys):
            return worker
    return None


def test_a_stopped_worker_is_dropped_and_its_task_run_elsewhere(tmp_path):
    from distributed import Client

    rng = np.random.default_rng(6)
    names = ["long.txt"] + [f"short{i}.txt" for i in range(3)]
    write_text(tmp_path / "long.txt", rng.standard_normal(1 << 18))
    for i, name in enumerate(names[1:]):
        write_text(tmp_path / name, tones(4096, 8000, i))
    processes, address = _cluster(tmp_path, 2)
    stopped = None
    try:
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            pids = client.run(os.getpid)
            run = start(batch_command("--num-imf", 8, "--threshold", 0.5, "--out", "results",
                                      "--scheduler", address, "--heartbeat-timeout", 2, *names),
                        cwd=tmp_path)
            processes.append(run)
            worker = wait_for(lambda: _holder(client, "vardel-long-"), 120, "the long task")
            stopped = pids[worker]
            os.kill(stopped, signal.SIGSTOP)
            # Dropped within the timeout and a fraction; the other worker
            # then decomposes the long file (seconds), well inside this bound.
            _, err = run.communicate(timeout=120)
            assert run.returncode == 0, err
            assert err == ("vardel-batch: 4 files: 4 succeeded, 0 failed; summary in "
                           "results/summary.csv\n"), err
            assert worker not in client.scheduler_info()["workers"]
    finally:
        if stopped is not None:
            os.kill(stopped, signal.SIGKILL)
            os.kill(stopped, signal.SIGCONT)
        for process in reversed(processes):
            stop(process)
    assert [r["status"] for r in read_summary(tmp_path / "results")] == ["ok"] * 4
    reference, _ = vardel_run(tmp_path / "long.txt", 8, 0.5, tmp_path / "ref")
    assert_same_samples(tmp_path / "results" / "long" / "k8_t0.5.wav", reference)


def test_a_lost_scheduler_is_said_once_and_a_rerun_finishes(tmp_path):
    rng = np.random.default_rng(7)
    names = [f"n{i}.txt" for i in range(6)]
    for name in names:
        write_text(tmp_path / name, rng.standard_normal(1 << 17))
    processes, address = _cluster(tmp_path, 1)
    out = tmp_path / "results"
    # The client's wait for its scheduler to come back, shortened.
    quick = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    try:
        run = subprocess.Popen(batch_command("--num-imf", 6, "--threshold", 0.5, "--out",
                                             "results", "--scheduler", address, *names),
                               cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, env=quick)
        processes.append(run)
        wait_for(lambda: len(list(out.glob("*/manifest.json"))) >= 1, 120, "a first output")
        processes[0].kill()
        _, err = run.communicate(timeout=120)
    finally:
        for process in reversed(processes):
            stop(process)
    assert run.returncode == 1, err
    lines = err.splitlines()
    assert lines[0] == ("vardel-batch: the scheduler was lost; run the same command again, "
                        "with a scheduler, to finish the rest"), err
    assert len(lines) == 2 and re.fullmatch(
        r"vardel-batch: 6 files: \d succeeded, \d failed; summary in results/summary.csv",
        lines[1]), err
    statuses = [row["status"] for row in read_summary(out)]
    assert set(statuses) <= {"ok", "the scheduler was lost"} and "ok" in statuses, statuses
    assert "the scheduler was lost" in statuses
    # Nothing half-written once the worker has let go of its task.
    wait_for(lambda: not (out / ".partial").exists(), 60, "the staging folder to go")

    processes, address = _cluster(tmp_path, 2)
    try:
        done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--scheduler",
                         address, *names, cwd=tmp_path)
    finally:
        for process in reversed(processes):
            stop(process)
    assert done.returncode == 0, done.stderr
    assert "already complete" in done.stderr
    assert [row["status"] for row in read_summary(out)] == ["ok"] * 6
    assert tree(out) == expected_tree([n[:-4] for n in names], [(6, 0.5)],
                                      dict.fromkeys([n[:-4] for n in names], ".wav"))


# --- what an ended batch leaves ------------------------------------------------------------


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_an_ended_batch_leaves_no_scratch(tmp_path, ending):
    rng = np.random.default_rng(8)
    names = [f"n{i}.txt" for i in range(6)]
    for name in names:
        write_text(tmp_path / name, rng.standard_normal(1 << 17))
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    arguments = ["--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 2, *names]
    out = tmp_path / "results"
    run = subprocess.Popen(batch_command(*arguments), cwd=tmp_path, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, start_new_session=True,
                           env=dict(os.environ, TMPDIR=str(scratch)))
    try:
        wait_for(lambda: len(list(out.glob("*/manifest.json"))) >= 1, 120, "a first output")
        os.kill(run.pid, ending)
        _, err = run.communicate(timeout=60)
    finally:
        # What SIGKILL orphans: the workers, in the batch's session.
        with _ignore(ProcessLookupError):
            os.killpg(run.pid, signal.SIGKILL)
        stop(run)
    assert run.returncode == -ending, err
    assert list(scratch.iterdir()) == []
    if ending != signal.SIGKILL:
        # Closed in order: no semaphore left for the system's tracker to
        # take back (after SIGKILL it does, and says so).
        assert "leaked" not in err and "Traceback" not in err, err
        assert re.fullmatch(r"vardel-batch: interrupted with \d of 6 files done; run the same "
                            r"command again to continue\n", err), err
        assert not (out / ".partial").exists()
    # Whatever is left is taken away by the next run, which finishes.
    done = run_batch(*arguments, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert tree(out) == expected_tree([n[:-4] for n in names], [(6, 0.5)],
                                      dict.fromkeys([n[:-4] for n in names], ".wav"))


class _ignore:
    def __init__(self, kind):
        self._kind = kind

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, self._kind)


def _children(pid):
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
# joined: the batch goes on with the others, and ends within a bounded time.
def test_a_local_worker_stopped_at_its_start_does_not_hold_the_batch(tmp_path):
    names = [f"s{i}.txt" for i in range(4)]
    for i, name in enumerate(names):
        write_text(tmp_path / name, tones(4096, 8000, i))
    run = start(batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "results",
                              "--workers", 2, "--heartbeat-timeout", 3, *names), cwd=tmp_path)
    stopped = None
    try:
        def a_worker():
            workers = [pid for pid, line in _children(run.pid) if b"spawn_main" in line]
            return workers[0] if workers else None

        stopped = wait_for(a_worker, 60, "a worker process")
        os.kill(stopped, signal.SIGSTOP)
        _, err = run.communicate(timeout=120)
    finally:
        if stopped is not None:
            with _ignore(ProcessLookupError):
                os.kill(stopped, signal.SIGKILL)
                os.kill(stopped, signal.SIGCONT)
        stop(run)
    assert run.returncode == 0, err
    assert err.endswith("vardel-batch: 4 files: 4 succeeded, 0 failed; summary in "
                        "results/summary.csv\n"), err
