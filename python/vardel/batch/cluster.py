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


SCHEDULER_LOST = "the scheduler was lost"
CONNECTION_LOST = "the connection to the scheduler was lost"


class SchedulerLost(Exception):
    """The scheduler, or the batch's connection to it, went away while files
    were still under way; str() says which."""


def what_was_lost(address: str | None, scheduler_id: str | None) -> str:
    """Whether the scheduler the batch started with still answers at
    `address` (then only the batch's own link to it dropped) or is gone: a
    fresh connection asks it who it is, so that another scheduler started
    on the same port since is not taken for it. A local cluster's scheduler
    is in this process, so only a lost one can be meant."""
    import asyncio

    from distributed.core import rpc

    if address is None or scheduler_id is None:
        return SCHEDULER_LOST

    async def identity():
        remote = rpc(address, timeout=3)
        try:
            return await asyncio.wait_for(remote.identity(), 5)
        finally:
            await remote.close_rpc()

    try:
        answer = asyncio.run(identity())
    except Exception:  # no answer, or not a scheduler's: it is gone
        return SCHEDULER_LOST
    return CONNECTION_LOST if answer.get("id") == scheduler_id else SCHEDULER_LOST


class NoUsableWorker(Exception):
    """No worker of the scheduler can run the batch's tasks (status 1)."""


def _version_probe():
    """A function for the workers, sent by value (a worker without vardel
    could not unpickle one of this module's): the vardel version it
    imports, or why it cannot."""

    def probe():
        try:
            import vardel

            return ("ok", vardel.__version__)
        except Exception as error:  # any import failure is the answer
            return ("error", f"{type(error).__name__}: {error}")

    return probe


def check_workers(client, version: str, address: str, say,
                  poll: float = 0.5) -> list[str] | None:
    """Before the batch: waits, saying so plainly once, while no worker is
    connected; then asks each worker which vardel it imports and says in
    one line how many run this one (with the dashboard's address when the
    scheduler serves one). Returns the workers that do when some do not
    (the tasks are then held to them), None when all do (workers that join
    later are taken as they come); raises NoUsableWorker when none does."""
    told = False
    while not client.scheduler_info()["workers"]:
        if not told:
            say(f"no worker is connected to the scheduler at {address}; waiting for one "
                f"(start one with 'dask worker {address}')")
            told = True
        time.sleep(poll)
    answers = client.run(_version_probe(), on_error="return")
    good, faults = [], []
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, tuple) and answer == ("ok", version):
            good.append(worker)
        elif isinstance(answer, tuple) and answer[0] == "ok":
            faults.append(f"{worker} runs vardel {answer[1]}")
        else:
            detail = answer[1] if isinstance(answer, tuple) else f"{type(answer).__name__}: " \
                f"{answer}"
            faults.append(f"{worker} cannot import vardel ({detail})")
    if not good:
        raise NoUsableWorker(f"no worker of the scheduler at {address} can run vardel "
                             f"{version}: " + "; ".join(faults))
    text = f"workers: {len(good)} of {len(answers)} run vardel {version}"
    if faults:
        text += " (" + "; ".join(faults) + ")"
    dashboard = _dashboard(client)
    if dashboard:
        text += f"; dashboard at {dashboard}"
    say(text)
    return good if faults else None


def _dashboard(client) -> str | None:
    """The dashboard's address when the scheduler serves one: its HTTP
    server runs without one too (no --dashboard, no bokeh), and then
    answers 404 for the page."""
    from urllib.request import urlopen

    try:
        if "dashboard" in client.scheduler_info().get("services", {}):
            link = client.dashboard_link
            with urlopen(link, timeout=2) as page:
                return link if page.status == 200 else None
    except Exception:  # no dashboard to offer
        pass
    return None


# The workers' own housekeeping, slowed or off where it would take a share of
# the processors the tasks use: the profiler samples every thread's stack 100
# times a second, the event loop checks itself 50 times a second, the
# scheduler looks for work to steal 10 times a second. None of it is needed
# for tasks of a second or more that each fill one processor.
QUIET_WORKERS = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "500ms",
    "distributed.worker.memory.monitor-interval": "500ms",
    "distributed.scheduler.work-stealing-interval": "500ms",
}


def _start_local_cluster(workers: int, scratch: str, heartbeat_timeout: float):
    import dask
    from distributed import LocalCluster

    dask.config.set(QUIET_WORKERS)
    # No dashboard; the scheduler's own HTTP server, which it always
    # starts, on a free loopback port rather than on 8787, which another
    # cluster on this machine may hold. The workers are asked for without
    # waiting on each: one that never comes up (stopped, starved) must not
    # hold the batch.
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


class LocalClusterStart:
    """The local cluster of `workers` single-threaded processes, started in
    a thread of its own so that the batch reads its plan meanwhile.

    The workers ignore a terminal's Ctrl-C, Ctrl-\\ and hang-up, which reach the
    whole process group: the batch closes them itself. They inherit the
    dispositions from this process while they start, so until result() or
    close() Ctrl-C is ignored here too (SIGTERM is not). Call from the main
    thread."""

    def __init__(self, workers: int, scratch: str, heartbeat_timeout: float):
        self._previous = {s: signal.signal(s, signal.SIG_IGN)
                          for s in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)}
        self._cluster = None
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._start, daemon=True,
                                        args=(workers, scratch, heartbeat_timeout))
        self._thread.start()

    def _start(self, workers: int, scratch: str, heartbeat_timeout: float) -> None:
        try:
            self._cluster = _start_local_cluster(workers, scratch, heartbeat_timeout)
        except BaseException as error:  # raised again by result()
            self._error = error

    def _join(self) -> None:
        self._thread.join()
        for s, disposition in self._previous.items():
            signal.signal(s, disposition)
        self._previous = {}

    def result(self):
        """The cluster, once its workers have joined; raises what stopped it."""
        self._join()
        if self._error is not None:
            raise self._error
        return self._cluster

    def close(self) -> None:
        """Closes the cluster, started or not yet: nothing of it is left."""
        self._join()
        if self._cluster is not None:
            close_cluster(self._cluster)
            self._cluster = None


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
