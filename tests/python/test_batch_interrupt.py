"""vardel-batch's local cluster interrupted or ended by a signal, resumed
by the next run, and a worker stopped at its start."""

import json
import os
import re
import signal
import subprocess

import numpy as np
import pytest

from batch_support import (GRID, batch_command, children, expected_tree, ignore,
                           run_batch, samples_bits, start, stop, tones, tree, wait_for, write_text,
                           read_summary)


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


# --- what an ended batch leaves ------------------------------------------------------------


# Every signal whose default action ends the process cleans up as SIGTERM
# does; after SIGKILL the next run does.
@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                                    signal.SIGALRM, signal.SIGKILL])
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
        with ignore(ProcessLookupError):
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
            workers = [pid for pid, line in children(run.pid) if b"spawn_main" in line]
            return workers[0] if workers else None

        stopped = wait_for(a_worker, 60, "a worker process")
        os.kill(stopped, signal.SIGSTOP)
        _, err = run.communicate(timeout=120)
    finally:
        if stopped is not None:
            with ignore(ProcessLookupError):
                os.kill(stopped, signal.SIGKILL)
                os.kill(stopped, signal.SIGCONT)
        stop(run)
    assert run.returncode == 0, err
    assert err.endswith("vardel-batch: 4 files: 4 succeeded, 0 failed; summary in "
                        "results/summary.csv\n"), err


# --- two batches on one output folder --------------------------------------------------------


def test_a_second_batch_on_the_same_folder_is_refused(tmp_path):
    rng = np.random.default_rng(11)
    names = [f"l{i}.txt" for i in range(4)]
    for name in names:
        write_text(tmp_path / name, rng.standard_normal(1 << 17))
    out = tmp_path / "results"
    arguments = ["--num-imf", 6, "--threshold", 0.5, "--out", "results", "--workers", 1]
    first = start(batch_command(*arguments, *names), cwd=tmp_path)
    try:
        wait_for(lambda: (out / ".partial").exists(), 120, "the first batch's staging")
        second = run_batch(*arguments, names[0], cwd=tmp_path)
        _, err = first.communicate(timeout=240)
    finally:
        stop(first)
    assert second.returncode == 1
    assert re.fullmatch(r"vardel-batch: results: another batch is writing there \(host \S+, "
                        rf"process {first.pid}\); wait for it to end, or give another --out\n",
                        second.stderr), second.stderr
    # The first one's staging was left alone: it finishes every file.
    assert first.returncode == 0, err
    assert [row["status"] for row in read_summary(out)] == ["ok"] * 4
    assert tree(out) == expected_tree([n[:-4] for n in names], [(6, 0.5)],
                                      dict.fromkeys([n[:-4] for n in names], ".wav"))
