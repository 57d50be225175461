"""The Dask side: a local cluster, the heartbeat that drops silent
workers, and closing what the batch started."""

from __future__ import annotations

import logging
import os
import signal
import threading
import time
from pathlib import Path

from .faults import quietly_all


def quiet_dask_logs(level: int) -> None:
    # Dask's own warnings (a worker lost and its task run again, a slow
    # event loop) are its business; the summary reports what failed.
    # Dask's logging configuration gives some of its loggers levels of
    # their own (distributed.client: warning), which the parent's would not
    # override; asyncio's reports the tasks a lost connection cancels.
    names = [name for name in logging.root.manager.loggerDict
             if name.split(".")[0] in ("distributed", "tornado")]
    for name in ["distributed", "tornado", "asyncio", *names]:
        logging.getLogger(name).setLevel(level)


class SchedulerLost(Exception):
    """The scheduler went away while files were still under way."""


SCHEDULER_LOST = "the scheduler was lost"


def local_cluster(workers: int, scratch: str, heartbeat_timeout: float):
    from distributed import LocalCluster

    # The workers ignore a terminal's Ctrl-C and hang-up, which reach the
    # whole process group: the batch closes them itself. They inherit the
    # dispositions from this process while they start.
    previous = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGHUP)}
    try:
        # No dashboard; the scheduler's own HTTP server, which it always
        # starts, on a free loopback port rather than on 8787, which
        # another cluster on this machine may hold. The workers are asked
        # for without waiting on each: one that never comes up (stopped,
        # starved) must not hold the batch.
        cluster = LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               scheduler_kwargs={"dashboard": False,
                                                 "dashboard_address": "127.0.0.1:0"},
                               silence_logs=logging.CRITICAL, local_directory=scratch,
                               env={"OMP_NUM_THREADS": "1"},
                               death_timeout=heartbeat_timeout)
        try:
            cluster.scale(workers)
            _wait_for_workers(cluster.scheduler_address, workers, heartbeat_timeout)
        except BaseException:
            cluster.close()
            raise
        return cluster
    finally:
        for s, disposition in previous.items():
            signal.signal(s, disposition)


def _wait_for_workers(address: str, workers: int, timeout: float) -> None:
    """Waits until `workers` have joined, or `timeout`; at least one must."""
    from distributed import Client

    with Client(address, timeout=f"{timeout}s") as client:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(client.scheduler_info()["workers"]) >= workers:
                return
            time.sleep(0.1)
        if not client.scheduler_info()["workers"]:
            raise OSError(f"no worker of the local cluster started within {timeout:g} s")


def _silent_worker_remover(timeout: float):
    """A function for the scheduler (sent by value: the scheduler's machine
    need not have vardel) that closes every worker it has not heard from
    for `timeout` seconds; the scheduler then runs its tasks elsewhere."""

    async def remove_silent_workers(dask_scheduler):
        import time as clock

        now = clock.time()
        silent = [ws.address for ws in dask_scheduler.workers.values()
                  if ws.last_seen < now - timeout]
        for address in silent:
            await dask_scheduler.remove_worker(address=address, close=True,
                                               stimulus_id=f"vardel-batch-silent-{now}")
        return silent

    return remove_silent_workers


class Heartbeat:
    """Every quarter of the timeout, asks the scheduler to drop the workers
    that have stopped answering (a worker under SIGSTOP, a machine that
    froze), so that their tasks go elsewhere within the timeout and a
    fraction, whatever the scheduler's own worker-ttl."""

    def __init__(self, client, timeout: float):
        self._client = client
        self._remover = _silent_worker_remover(timeout)
        self._period = max(0.1, timeout / 4)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(self._period):
            try:
                self._client.run_on_scheduler(self._remover)
            except Exception:  # the scheduler is gone or busy: the batch hears of it
                pass

    def close(self) -> None:
        self._stop.set()
        self._thread.join()


def close_cluster(cluster) -> None:
    """Closes the local cluster; a worker that cannot close (stopped, or it
    never joined) is killed rather than left behind."""
    pids = []
    for nanny in list(getattr(cluster, "workers", {}).values()):
        process = getattr(getattr(nanny, "process", None), "process", None)
        pid = getattr(process, "pid", None)
        if pid:
            pids.append(pid)
    with quietly_all():
        cluster.close()
    for pid in pids:
        with quietly_all():
            # Still this process's child: a worker the close could not end.
            stat_fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            if int(stat_fields[1]) == os.getpid():
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
