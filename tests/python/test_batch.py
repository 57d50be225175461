"""vardel-batch beside single Vardel runs on a local cluster, the command
line, the manifest, the progress bar. Everything listens on 127.0.0.1 only;
the cluster tests are in test_batch_cluster.py and test_batch_interrupt.py."""

import json
import os
import pty
import re
import resource
import shutil
import socket
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vardel
from batch_support import (BATCH_TIMEOUT, EXAMPLES, GRID, PYTHON, assert_same_samples,
                           batch_command, expected_tree, inspect_summary, read_summary,
                           run_batch, tones, tree, vardel_run, write_pcm16, write_text)
from vardel import batch


# --- a local cluster ------------------------------------------------------------------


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
            reference, stdout = vardel_run(inputs / name, k, t,
                                           tmp_path / "ref" / folder / f"{k}_{t}")
            output = f"{folder}/k{k}_t{batch.threshold_text(t)}.wav"
            assert_same_samples(out / output, reference)
            expected = inspect_summary(inputs / name, k, t,
                                       tmp_path / "inspect" / folder / f"{k}_{t}")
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

    # Each bad file: one row with its reason and its kind, nothing else
    # filled in; the rows that succeeded have no kind.
    reasons = {"short.txt": ("1000 samples", "too_short"),
               "broken.wav": ("in/broken.wav", "not_a_number"),
               "missing.txt": ("in/missing.txt", "cannot_open")}
    for name in bad:
        (row,) = by_input[f"in/{name}"]
        words, kind = reasons[name]
        assert words in row["status"] and "\n" not in row["status"], row
        assert row["kind"] == kind, row
        assert all(row[c] == "" for c in batch.SUMMARY_COLUMNS
                   if c not in ("input", "status", "kind"))
    assert all(row["kind"] == "" for row in rows if row["status"] == "ok")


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
    # Timeouts past any use, which Dask's timers cannot hold.
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--heartbeat-timeout", "1e12", "f"],
     "1e12 is more seconds than 604800 (a week)"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--heartbeat-timeout", "1e308",
      "f"], "1e308 is more seconds than 604800"),
    # Addresses Dask would fail on deep inside, with a traceback.
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--scheduler", "notanaddress", "f"],
     "'notanaddress' is not a Dask scheduler's address (tcp://HOST:PORT or tls://HOST:PORT)"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--scheduler", "inproc://x", "f"],
     "'inproc://x' is not a Dask scheduler's address"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--scheduler", "ucx://h:1", "f"],
     "'ucx://h:1' is not a Dask scheduler's address"),
    (["--num-imf", "8", "--threshold", "0.5", "--out", "o", "--list", "nul.txt"],
     "--list nul.txt: line 2 holds a NUL byte, which no file name can"),
])
def test_bad_command_lines(tmp_path, arguments, message):
    if "nul.txt" in arguments:
        (tmp_path / "nul.txt").write_bytes(b"a.txt\nb\0.txt\n")
    before = sorted(tmp_path.iterdir())
    done = run_batch(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vardel-batch: ")
    assert message in done.stderr, done.stderr
    assert sorted(tmp_path.iterdir()) == before


@pytest.mark.parametrize("arguments, thresholds", [
    (["--threshold", "-0.5,0.5"], [-0.5, 0.5]),
    (["--threshold", "-inf"], [-np.inf]),
    (["--threshold", "-1e-3"], [-1e-3]),
    (["--threshold=-0.5"], [-0.5]),
    (["--threshold", "-.25"], [-0.25]),
])
def test_thresholds_that_start_with_a_minus(arguments, thresholds):
    # As vardel-sweep takes them: a value, not an option.
    settings = batch.parse_arguments(["--num-imf", "8", *arguments, "--out", "o", "f"])
    assert settings.thresholds == thresholds
    settings = batch.parse_arguments(["--num-imf", "8", "--threshold", "-nan", "--out", "o", "f"])
    assert len(settings.thresholds) == 1 and np.isnan(settings.thresholds[0])


@pytest.mark.parametrize("redirect, status", [("<&-", 2), ("2>&-", 0)])
def test_closed_standard_streams(tmp_path, redirect, status):
    write_text(tmp_path / "a.txt", tones(4096, 8000, 1))
    listed = "-" if "<" in redirect else "/dev/null"
    arguments = batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "results",
                              "--workers", 1, "--list", listed, "a.txt")
    command = " ".join(f"'{a}'" for a in arguments)
    done = subprocess.run(["sh", "-c", f"exec {command} {redirect}"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=BATCH_TIMEOUT)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    if status == 2:
        assert done.stderr == ("vardel-batch: --list -: standard input is closed (see "
                               "vardel-batch --help)\n")
    else:
        assert [row["status"] for row in read_summary(tmp_path / "results")] == ["ok"]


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
    rows = read_summary(tmp_path / "results")
    statuses = {row["input"]: row["status"] for row in rows}
    # Each refused at once, or by the library, as an input that cannot be
    # opened.
    assert {row["input"]: row["kind"] for row in rows if row["status"] != "ok"} == dict.fromkeys(
        ["pipe.txt", "/dev/null", "sock.txt", "x.wav", ""], "cannot_open")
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


# --- a write that fails -----------------------------------------------------------------------


def _limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))


def test_a_failed_write_names_the_output_and_the_systems_reason(tmp_path):
    # Every process of the batch may write files of 20,000 bytes at most:
    # the summary and the manifests fit, a WAV of 4,096 doubles does not.
    write_text(tmp_path / "big.txt", tones(4096, 8000, 1))
    done = subprocess.run(batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "results",
                                        "--workers", 2, "big.txt"), cwd=tmp_path,
                          capture_output=True, text=True, timeout=BATCH_TIMEOUT,
                          preexec_fn=_limit_file_size)
    assert done.returncode == 1, done.stderr
    (row,) = read_summary(tmp_path / "results")
    # Not the staging file's name, gone after the batch; every worker is on
    # this host, so it is not run again.
    assert row["status"] == f"big/k6_t0.5.wav: File too large on host {socket.gethostname()}"
    assert row["kind"] == "cannot_write"
    assert (row["num_imf"], row["threshold"]) == ("6", "0.5")
    assert tree(tmp_path / "results") == ["summary.csv"]


def test_outputs_are_looked_for_before_they_count(tmp_path):
    from vardel.batch.gather import missing_outputs
    from vardel.batch.task import FileResult

    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "k6_t0.5.wav").write_bytes(b"x" * 10)
    result = FileResult([], host="elsewhere", out="/data/out",
                        outputs={"a/k6_t0.5.wav": 10, "a/k6_t0.7.wav": 10, "b/k6_t0.5.wav": 9})
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "k6_t0.5.wav").write_bytes(b"x" * 10)
    assert missing_outputs(result, tmp_path) == {
        "a/k6_t0.7.wav": "a/k6_t0.7.wav: written by host elsewhere into /data/out, which is not "
                         "the output folder this batch sees (the file is absent here)",
        "b/k6_t0.5.wav": "b/k6_t0.5.wav: written by host elsewhere into /data/out, which is not "
                         "the output folder this batch sees (the file is of another size here)"}


# --- the names inputs have -------------------------------------------------------------------


def test_inputs_are_the_files_the_kernel_opens(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "sub").mkdir()
    os.symlink("a/b", tmp_path / "lnk")
    # lnk/../x.wav is a/x.wav, mono; x.wav here is stereo.
    write_pcm16(tmp_path / "a" / "x.wav", tones(6000, 16000, 1)[:, None])
    write_pcm16(tmp_path / "x.wav", np.stack([tones(6000, 16000, 2), tones(6000, 16000, 3)],
                                             axis=1))
    os.link(tmp_path / "x.wav", tmp_path / "hard.wav")
    done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 2,
                     "lnk/../x.wav", "x.wav", "sub/../x.wav", "hard.wav", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = read_summary(tmp_path / "results")
    # Two files: the same one by three names runs once.
    assert [(row["input"], row["channel"]) for row in rows] == [
        ("lnk/../x.wav", "1"), ("x.wav", "1"), ("x.wav", "2")]
    assert_same_samples(tmp_path / "results" / rows[0]["output"],
                        vardel_run(tmp_path / "a" / "x.wav", 6, 0.5, tmp_path / "ref")[0])


@pytest.mark.parametrize("inside", ["results/summary.csv", "results/a/k6_t0.5.wav",
                                    "results/a/manifest.json"])
def test_an_input_the_batch_would_write_is_refused(tmp_path, inside):
    write_text(tmp_path / "a.txt", tones(4096, 8000, 1))
    (tmp_path / inside).parent.mkdir(parents=True, exist_ok=True)
    if inside.endswith(".wav"):
        write_pcm16(tmp_path / inside, tones(4096, 8000, 2)[:, None])
    else:
        write_text(tmp_path / inside, tones(4096, 8000, 2))
    content = (tmp_path / inside).read_bytes()
    done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 1,
                     "a.txt", inside, cwd=tmp_path)
    assert done.returncode == 1
    relative = inside.split("/", 1)[1]
    # (A manifest that is no manifest is also said to be one.)
    assert done.stderr.endswith(f"vardel-batch: {inside}: an input is {relative} of the output "
                                "folder, which this batch writes; move it elsewhere\n")
    assert (tmp_path / inside).read_bytes() == content
    assert tree(tmp_path / "results") == [relative]


def test_names_that_are_not_utf8_and_names_near_the_limit(tmp_path):
    latin = os.fsdecode(b"caf\xe9.txt")
    long = "n" * 246 + ".txt"  # a 250-byte name: its staging must not grow it
    write_text(tmp_path / latin, tones(4096, 8000, 1))
    write_text(tmp_path / long, tones(4096, 8000, 2))
    (tmp_path / "d").mkdir()
    write_text(tmp_path / "d" / long, tones(4096, 8000, 3))  # the same name: a hashed folder
    (tmp_path / "files.txt").write_bytes(b"caf\xe9.txt\n")
    done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 2,
                     "--list", "files.txt", long, f"d/{long}", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "results" / "summary.csv", "rb") as handle:
        summary = handle.read()
    assert b"caf\xe9.txt,1," in summary and summary.count(b",ok,none,,\n") == 3, summary
    assert os.path.isfile(tmp_path / "results" / os.fsdecode(b"caf\xe9") / "k6_t0.5.wav")
    folders = sorted(p.name for p in (tmp_path / "results").iterdir() if p.is_dir())
    assert len(folders) == 3 and all(len(os.fsencode(f)) <= 255 for f in folders), folders


def test_a_rerun_of_some_inputs_resumes_their_hashed_folders(tmp_path):
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        write_text(tmp_path / folder / "take.txt", tones(4096, 8000, ord(folder)))
    arguments = ["--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 2]
    first = run_batch(*arguments, "a/take.txt", "b/take.txt", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    before = tree(tmp_path / "results")
    again = run_batch(*arguments, "a/take.txt", cwd=tmp_path)
    assert again.returncode == 0 and "(1 already complete)" in again.stderr, again.stderr
    assert tree(tmp_path / "results") == before


def test_an_input_read_as_sound_by_its_content_resumes(tmp_path):
    """FLAC content in a file whose name holds no ".wav" is read as sound, and
    its outputs are named by what it holds (k6_t0.5.flac): a rerun finds them
    complete."""
    samples = tones(8192, 8000, 3)[:, None] * 0.5
    vardel.write(str(tmp_path / "take.flac"), samples, samplerate=8000, format="FLAC",
                 encoding="PCM_16")
    arguments = ["--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 1,
                 "take.flac"]
    first = run_batch(*arguments, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert (tmp_path / "results" / "take" / "k6_t0.5.flac").exists(), tree(tmp_path / "results")
    before = tree(tmp_path / "results")
    again = run_batch(*arguments, cwd=tmp_path)
    assert again.returncode == 0 and "(1 already complete)" in again.stderr, again.stderr
    assert tree(tmp_path / "results") == before
