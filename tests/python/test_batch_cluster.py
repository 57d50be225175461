"""vardel-batch against a scheduler and workers of its own, on 127.0.0.1:
a worker killed or stopped mid-task, the scheduler lost and a rerun."""

import os
import shutil
import re
import signal
import subprocess
import time

import numpy as np
import pytest

import vardel

from batch_support import (BATCH_TIMEOUT, Lines, Proxy, assert_same_samples, batch_command,
                           cluster, expected_tree, holder, namespaces_available, read_summary,
                           run_batch, scheduler_address, snapshot, start, stop, tones, tree,
                           vardel_run, wait_for, worker, write_text)


# --- a real scheduler and two workers, one of them killed --------------------------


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
                               env=dict(os.environ, **{
                                   "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES":
                                       str(allowed_failures)})))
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
        assert rows[0]["kind"] == "worker_died", rows[0]
    for name, folder in zip(done, folders):
        reference, _ = vardel_run(tmp_path / name, 8, 0.5, tmp_path / "ref" / folder)
        assert_same_samples(out / folder / "k8_t0.5.wav", reference)


# --- a stopped worker, a lost scheduler ----------------------------------------------------


def test_a_stopped_worker_is_dropped_and_its_task_run_elsewhere(tmp_path):
    from distributed import Client

    rng = np.random.default_rng(6)
    names = ["long.txt"] + [f"short{i}.txt" for i in range(3)]
    write_text(tmp_path / "long.txt", rng.standard_normal(1 << 18))
    for i, name in enumerate(names[1:]):
        write_text(tmp_path / name, tones(4096, 8000, i))
    processes, address = cluster(tmp_path, 2)
    stopped = None
    try:
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            pids = client.run(os.getpid)
            run = start(batch_command("--num-imf", 8, "--threshold", 0.5, "--out", "results",
                                      "--scheduler", address, "--heartbeat-timeout", 2, *names),
                        cwd=tmp_path)
            processes.append(run)
            worker = wait_for(lambda: holder(client, "vardel-long-"), 120, "the long task")
            stopped = pids[worker]
            os.kill(stopped, signal.SIGSTOP)
            # Dropped within the timeout and a fraction; the other worker
            # then decomposes the long file (seconds), well inside this bound.
            _, err = run.communicate(timeout=120)
            assert run.returncode == 0, err
            # The workers checked first, in one line.
            assert err == ("vardel-batch: workers: 2 of 2 run vardel "
                           f"{vardel.__version__}\n"
                           "vardel-batch: 4 files: 4 succeeded, 0 failed; summary in "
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
    processes, address = cluster(tmp_path, 1)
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
        # The worker is still at its task (seconds of sifting): it must not
        # write into the output folder now that the batch has returned.
        at_return = snapshot(out)
        assert not (out / ".partial").exists()
        time.sleep(3)
        assert snapshot(out) == at_return
    finally:
        for process in reversed(processes):
            stop(process)
    assert run.returncode == 1, err
    lines = err.splitlines()
    assert lines.pop(0) == f"vardel-batch: workers: 1 of 1 run vardel {vardel.__version__}"
    assert lines[0] == ("vardel-batch: the scheduler was lost; run the same command again, "
                        "with a scheduler, to finish the rest"), err
    assert len(lines) == 2 and re.fullmatch(
        r"vardel-batch: 6 files: \d succeeded, \d failed; summary in results/summary.csv",
        lines[1]), err
    rows = read_summary(out)
    statuses = [row["status"] for row in rows]
    assert set(statuses) <= {"ok", "the scheduler was lost"} and "ok" in statuses, statuses
    assert "the scheduler was lost" in statuses
    assert {(row["status"], row["kind"]) for row in rows} == {
        ("ok", ""), ("the scheduler was lost", "scheduler_lost")}, rows

    processes, address = cluster(tmp_path, 2)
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


# --- results let go once recorded ------------------------------------------------------------


def test_a_lost_workers_finished_files_are_not_computed_again(tmp_path):
    from distributed import Client

    rng = np.random.default_rng(9)
    names = ["long.txt"] + [f"short{i}.txt" for i in range(4)]
    write_text(tmp_path / "long.txt", rng.standard_normal(1 << 18))
    for i, name in enumerate(names[1:]):
        write_text(tmp_path / name, tones(4096, 8000, i))
    processes, address = cluster(tmp_path, 2)
    out = tmp_path / "results"
    try:
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            pids = client.run(os.getpid)
            run = start(batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "results",
                                      "--scheduler", address, *names), cwd=tmp_path)
            processes.append(run)
            busy = wait_for(lambda: holder(client, "vardel-long-"), 120, "the long task")
            # The other worker finishes short files meanwhile, and the batch
            # takes their results: then no worker holds them. Then it dies.
            (other,) = set(pids) - {busy}

            def recorded():
                # Done, and neither held nor at work on that worker. A task
                # goes from processing to held to forgotten: asked in that
                # order, after its manifest is seen, none is missed between
                # two questions.
                manifests = list(out.glob("short*/manifest.json"))
                keys = [*client.processing().get(other, ())]
                keys += [*client.has_what().get(other, ())]
                folders = [m.parent for m in manifests
                           if not any(str(k).startswith(f"vardel-{m.parent.name}-")
                                      for k in keys)]
                return folders if len(folders) >= 2 else None

            folders = wait_for(recorded, 60, "two short files recorded")
            finished = {p: p.stat().st_mtime_ns for f in folders for p in f.iterdir()}
            os.kill(pids[other], signal.SIGKILL)
            _, err = run.communicate(timeout=BATCH_TIMEOUT)
            at_return = snapshot(out)
            time.sleep(2)
            assert snapshot(out) == at_return
    finally:
        for process in reversed(processes):
            stop(process)
    assert run.returncode == 0, err
    assert err.endswith("vardel-batch: 5 files: 5 succeeded, 0 failed; summary in "
                        "results/summary.csv\n"), err
    # Recorded once: neither written again nor its manifest rewritten.
    assert {p: p.stat().st_mtime_ns for p in finished} == finished


# --- a host that does not see the output folder as the batch does ----------------------------

NAMESPACES = namespaces_available()

# What the odd worker's host does to the output folder, whether a worker
# that sees it is there too, and the words of the odd host's fault.
HOST_FAULTS = [
    ("read-only", 'mount --bind -o ro "$OUT" "$OUT"', True, "Read-only file system on host odd"),
    ("another folder", 'mount -t tmpfs tmpfs "$OUT"', True,
     "the batch's output folder is not on host odd"),
    ("read-only, no other worker", 'mount --bind -o ro "$OUT" "$OUT"', False,
     "Read-only file system on host odd"),
]


@pytest.mark.skipif(NAMESPACES is not None, reason=str(NAMESPACES))
@pytest.mark.parametrize("name, shell, good_worker, words", HOST_FAULTS,
                         ids=[case[0] for case in HOST_FAULTS])
def test_a_hosts_own_fault_is_retried_once_on_another_worker(tmp_path, name, shell,
                                                             good_worker, words):
    from distributed import Client

    names = [f"h{i}.txt" for i in range(6)]
    for i, file_name in enumerate(names):
        write_text(tmp_path / file_name, tones(4096, 8000, i))
    out = tmp_path / "results"
    out.mkdir()
    processes, address = cluster(tmp_path, 1 if good_worker else 0)
    try:
        processes.append(worker(address, tmp_path, env=dict(os.environ, OUT=str(out)),
                                shell_before=f"hostname odd\n{shell}"))
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2 if good_worker else 1, timeout=60)
        done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--scheduler",
                         address, *names, cwd=tmp_path)
    finally:
        for process in reversed(processes):
            stop(process)
    lines = done.stderr.splitlines()
    rows = read_summary(out)
    if good_worker:
        # Each file the odd host took is done again by the other worker.
        assert done.returncode == 0, done.stderr
        assert [row["status"] for row in rows] == ["ok"] * 6
        retried = [line for line in lines if line.endswith("; run again on another worker")]
        assert retried and all(words in line for line in retried), lines
        assert tree(out) == expected_tree([n[:-4] for n in names], [(6, 0.5)],
                                          dict.fromkeys([n[:-4] for n in names], ".wav"))
    else:
        assert done.returncode == 1, done.stderr
        assert all(words in row["status"] for row in rows), rows
        assert lines[-1].startswith("vardel-batch: 6 files: 0 succeeded, 6 failed"), lines


# --- the connection to the scheduler lost ----------------------------------------------------


def test_a_lost_connection_is_told_from_a_lost_scheduler(tmp_path):
    rng = np.random.default_rng(10)
    names = [f"c{i}.txt" for i in range(6)]
    for name in names:
        write_text(tmp_path / name, rng.standard_normal(1 << 17))
    processes, address = cluster(tmp_path, 1)
    relay = Proxy(address)
    out = tmp_path / "results"
    try:
        run = start(batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "results",
                                  "--scheduler", relay.address, *names), cwd=tmp_path,
                    env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s"))
        processes.append(run)
        wait_for(lambda: len(list(out.glob("*/manifest.json"))) >= 1, 120, "a first output")
        relay.cut()
        _, err = run.communicate(timeout=120)
    finally:
        relay.close()
        for process in reversed(processes):
            stop(process)
    assert run.returncode == 1, err
    lines = err.splitlines()
    assert ("vardel-batch: the connection to the scheduler was lost; run the same command again "
            "to finish the rest") in lines, err
    rows = read_summary(out)
    statuses = {row["status"] for row in rows}
    assert statuses == {"ok", "the connection to the scheduler was lost"}, statuses
    assert {row["kind"] for row in rows if row["status"] != "ok"} == {"scheduler_lost"}, rows


# --- the workers checked before the batch ----------------------------------------------------


def test_a_scheduler_without_workers_is_said_and_waited_for(tmp_path):
    names = [f"w{i}.txt" for i in range(2)]
    for i, name in enumerate(names):
        write_text(tmp_path / name, tones(4096, 8000, i))
    processes, address = cluster(tmp_path, 0)
    try:
        run = start(batch_command("--num-imf", 6, "--threshold", 0.5, "--out", "results",
                                  "--scheduler", address, *names), cwd=tmp_path)
        processes.append(run)
        err = Lines(run.stderr)
        err.wait_for("no worker is connected", 60)
        processes.append(worker(address, tmp_path))
        run.wait(timeout=BATCH_TIMEOUT)
    finally:
        for process in reversed(processes):
            stop(process)
    assert run.returncode == 0, err.text()
    assert err.text().splitlines() == [
        f"vardel-batch: no worker is connected to the scheduler at {address}; waiting for one "
        f"(start one with 'dask worker {address}')",
        f"vardel-batch: workers: 1 of 1 run vardel {vardel.__version__}",
        "vardel-batch: 2 files: 2 succeeded, 0 failed; summary in results/summary.csv"]


@pytest.mark.parametrize("good_workers", [1, 0])
def test_workers_without_this_vardel_are_named_once(tmp_path, good_workers):
    names = [f"v{i}.txt" for i in range(4)]
    for i, name in enumerate(names):
        write_text(tmp_path / name, tones(4096, 8000, i))
    processes, address = cluster(tmp_path, good_workers)
    # A worker whose Python has no vardel at all.
    without = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    try:
        processes.append(worker(address, tmp_path, env=without))
        from distributed import Client

        with Client(address, timeout="60s") as client:
            client.wait_for_workers(good_workers + 1, timeout=60)
        done = run_batch("--num-imf", 6, "--threshold", 0.5, "--out", "results", "--scheduler",
                         address, *names, cwd=tmp_path)
    finally:
        for process in reversed(processes):
            stop(process)
    lines = done.stderr.splitlines()
    fault = r"tcp://127\.0\.0\.1:\d+ cannot import vardel \(ModuleNotFoundError: No module " \
        r"named 'vardel'\)"
    version = re.escape(vardel.__version__)
    if good_workers:
        assert done.returncode == 0, done.stderr
        assert re.fullmatch(rf"vardel-batch: workers: 1 of 2 run vardel {version} \({fault}\)",
                            lines[0]), lines
        assert len(lines) == 2 and [r["status"] for r in read_summary(tmp_path / "results")] == [
            "ok"] * 4
    else:
        assert done.returncode == 1, done.stderr
        assert len(lines) == 1 and re.fullmatch(
            rf"vardel-batch: no worker of the scheduler at {re.escape(address)} can run vardel "
            rf"{version}: {fault}", lines[0]), lines
        assert not (tmp_path / "results" / "summary.csv").exists()


# --- a worker cut off by the network -----------------------------------------------------------


def _net_namespaces():
    """Why a worker cannot be put behind a link of its own here, or None."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return "needs root and ip(8) for a network namespace and a veth pair"
    done = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"no network namespace here: {done.stderr.strip()}"


NET_NAMESPACES = _net_namespaces()


def _ip(*arguments):
    subprocess.run(["ip", *arguments], check=True, capture_output=True, timeout=30)


@pytest.mark.skipif(NET_NAMESPACES is not None, reason=str(NET_NAMESPACES))
def test_a_worker_cut_off_by_the_network_is_dropped_and_its_task_run_elsewhere(tmp_path):
    """A worker in a network namespace of its own, joined to this one by a
    veth pair, its link taken down while it holds the long task: the
    heartbeat drops it within the timeout and a fraction, and the other
    worker does the task. Prints the measured times for docs/batch.md."""
    from distributed import Client

    tag = f"{os.getpid() % 10000}"
    namespace, host_end, worker_end = f"vb{tag}", f"vbh{tag}", f"vbw{tag}"
    subnet = f"10.231.{os.getpid() % 250}"
    rng = np.random.default_rng(12)
    names = ["long.txt"] + [f"short{i}.txt" for i in range(3)]
    write_text(tmp_path / "long.txt", rng.standard_normal(1 << 18))
    for i, name in enumerate(names[1:]):
        write_text(tmp_path / name, tones(4096, 8000, i))
    processes = []
    try:
        _ip("netns", "add", namespace)
        _ip("link", "add", host_end, "type", "veth", "peer", "name", worker_end)
        _ip("link", "set", worker_end, "netns", namespace)
        _ip("addr", "add", f"{subnet}.1/30", "dev", host_end)
        _ip("link", "set", host_end, "up")
        _ip("-n", namespace, "addr", "add", f"{subnet}.2/30", "dev", worker_end)
        _ip("-n", namespace, "link", "set", worker_end, "up")
        _ip("-n", namespace, "link", "set", "lo", "up")
        scheduler_file = tmp_path / "scheduler.json"
        processes.append(start(["dask", "scheduler", "--host", f"{subnet}.1", "--port", "0",
                                "--no-dashboard", "--scheduler-file", scheduler_file]))
        address = wait_for(lambda: scheduler_address(scheduler_file), 60, "the scheduler")
        command = ["dask", "worker", address, "--host", f"{subnet}.2", "--nthreads", "1",
                   "--no-nanny", "--no-dashboard", "--local-directory", str(tmp_path / "workers")]
        processes.append(start(["ip", "netns", "exec", namespace, *command],
                               env=dict(os.environ, OMP_NUM_THREADS="1")))
        with Client(address, timeout="60s") as client:
            # The worker behind the link alone at first, so that it takes
            # the long task; the other joins once it has.
            client.wait_for_workers(1, timeout=60)
            (cut_off,) = client.scheduler_info()["workers"]
            run = start(batch_command("--num-imf", 8, "--threshold", 0.5, "--out", "results",
                                      "--scheduler", address, "--heartbeat-timeout", 2, *names),
                        cwd=tmp_path)
            processes.append(run)
            wait_for(lambda: any(str(k).startswith("vardel-long-")
                                 for k in client.processing().get(cut_off, ())), 120,
                     "the long task on the worker behind the link")
            processes.append(worker(address, tmp_path))
            client.wait_for_workers(2, timeout=60)
            cut = time.monotonic()
            _ip("link", "set", host_end, "down")
            wait_for(lambda: cut_off not in client.scheduler_info()["workers"], 60,
                     "the cut-off worker to be dropped")
            dropped = time.monotonic() - cut
            _, err = run.communicate(timeout=BATCH_TIMEOUT)
            finished = time.monotonic() - cut
            # The link back: the worker does not come back by itself within
            # a few seconds (it has left the cluster), and the task it still
            # runs writes nothing into the output folder.
            at_return = snapshot(tmp_path / "results")
            _ip("link", "set", host_end, "up")
            time.sleep(3)
            rejoined = cut_off in client.scheduler_info()["workers"]
            assert snapshot(tmp_path / "results") == at_return
        print(f"cut-off worker dropped {dropped:.1f} s after the cut (heartbeat timeout 2 s), "
              f"batch done {finished:.1f} s after it; back 3 s after the link: {rejoined}")
        assert dropped < 2 * 1.25 + 2, dropped
        assert run.returncode == 0, err
        assert [r["status"] for r in read_summary(tmp_path / "results")] == ["ok"] * 4
    finally:
        for process in reversed(processes):
            stop(process)
        subprocess.run(["ip", "link", "del", host_end], capture_output=True)
        subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
