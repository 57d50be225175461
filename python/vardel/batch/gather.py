"""The results as they arrive: each one checked on disk, recorded and let
go at once; a file that failed for its host's sake run once more on
another worker."""

from __future__ import annotations

import dataclasses
import os
import socket
import threading
from pathlib import Path

from .cluster import SchedulerLost, what_was_lost
from .faults import (NO_WORKER_KIND, OUTPUT_ELSEWHERE_KIND, WORKER_DIED_KIND, kind_of, one_line,
                     quietly_all)
from .plan import FileJob
from .progress import ProgressBar
from .task import FileResult, error_row, process_file

WORKER_DIED = "its worker died each time it ran it (killed, stopped, or out of memory)"
NO_WORKER_LEFT = "no worker that can run it is left (the others cannot import this vardel)"


def missing_outputs(result: FileResult, out: Path) -> dict[str, str]:
    """The outputs the task reports that are not in `out` as it reported
    them (the task's host wrote into a folder of its own), each with why."""
    missing = {}
    for output, size in result.outputs.items():
        try:
            found = os.stat(out / output).st_size
        except OSError:
            found = None
        if found != size:
            missing[output] = (
                f"{output}: written by host {result.host} into {result.out}, which is not the "
                f"output folder this batch sees (the file is "
                f"{'absent' if found is None else 'of another size'} here)")
    return missing


def _ascii(name: str) -> str:
    # A task's key goes over Dask's wire as UTF-8: a folder named after an
    # input whose name is not is escaped (the key is for people to read).
    return os.fsencode(name).decode("ascii", "backslashreplace")


class Gathering:
    """Submits the jobs and takes their results as they arrive, into
    `results` (keyed by id(job)); `warn` prints one line."""

    def __init__(self, client, out: Path, results: dict[int, FileResult], bar: ProgressBar,
                 warn, address: str | None, workers: list[str] | None, batch: str):
        from distributed import as_completed

        self._client = client
        self._out = out
        self._results = results
        self._bar = bar
        self._warn = warn
        self._address = address
        self._workers = workers
        self._batch = batch
        self._futures: dict = {}  # future -> (job, attempt, earlier result)
        self._as_completed = as_completed()
        self._count = 0
        # Each worker's host name, as far as known: a file is run again
        # only on another host, where the fault may not be.
        self._hosts: dict[str, str] = {}
        self._scheduler_id = None
        self._lock = threading.Lock()
        self._held: dict = {}  # future -> the workers it may run on
        self._stranded: set = set()
        self._stop = threading.Event()
        with quietly_all():
            self._scheduler_id = client.scheduler_info()["id"]
        with quietly_all():
            self._hosts = {worker: host for worker, host in client.run(
                socket.gethostname, on_error="return").items() if isinstance(host, str)}

    def submit(self, job: FileJob, attempt: int = 1, earlier: FileResult | None = None,
               workers: list[str] | None = None, combinations=None) -> None:
        # The rows already done stay here; the task needs the rest.
        task = dataclasses.replace(job, done_rows=[], combinations=(
            job.combinations if combinations is None else combinations))
        self._count += 1
        # Held to the workers chosen (Dask would let an idle worker steal a
        # task held loosely); the watch fails the task if they all leave.
        chosen = workers if workers is not None else self._workers
        future = self._client.submit(process_file, task, pure=False,
                                     key=f"vardel-{_ascii(job.folder)}-{self._batch}-{self._count}",
                                     workers=chosen, allow_other_workers=False)
        self._futures[future] = (job, attempt, earlier)
        if chosen is not None:
            with self._lock:
                self._held[future] = set(chosen)
        self._as_completed.add(future)

    def _watch(self) -> None:
        """Every second, cancels each held task none of whose workers is
        left, so that it fails rather than waits for ever."""
        while not self._stop.wait(1.0):
            with quietly_all():
                live = set(self._client.scheduler_info()["workers"])
                with self._lock:
                    stranded = [f for f, chosen in self._held.items() if not chosen & live]
                    self._stranded.update(stranded)
                for future in stranded:
                    future.cancel()

    def run(self) -> None:
        """Until every job has its result; raises SchedulerLost when the
        scheduler or the connection to it goes with files unfinished."""
        watch = threading.Thread(target=self._watch, daemon=True)
        watch.start()
        try:
            for future in self._as_completed:
                job, attempt, earlier = self._futures.pop(future)
                with self._lock:
                    self._held.pop(future, None)
                    stranded = future in self._stranded
                if stranded:
                    result = FileResult([error_row(job, NO_WORKER_LEFT, kind=NO_WORKER_KIND)],
                                        error=NO_WORKER_LEFT)
                elif future.cancelled() or future.status == "cancelled":
                    # Cancelled by no one here: the client lost its scheduler.
                    raise SchedulerLost(what_was_lost(self._address, self._scheduler_id))
                else:
                    result = self._result_of(future, job)
                # Recorded, so the scheduler may forget it: a worker lost
                # later has nothing of this file's to compute again.
                future.release()
                self._take(job, attempt, earlier, result)
        except BaseException:
            self.cancel()
            raise
        finally:
            self._stop.set()
            watch.join()

    def _result_of(self, future, job: FileJob) -> FileResult:
        from distributed.scheduler import KilledWorker

        try:
            return future.result()
        except KilledWorker:
            return FileResult([error_row(job, WORKER_DIED, kind=WORKER_DIED_KIND)],
                              error=WORKER_DIED)
        except Exception as error:  # raised in the task: reported, not fatal
            if self._client.status not in ("running", "newly-created"):
                lost = what_was_lost(self._address, self._scheduler_id)
                raise SchedulerLost(lost) from None
            message = one_line(error)
            return FileResult([error_row(job, message, kind=kind_of(error))], error=message)

    def cancel(self) -> None:
        """Cancels every task still under way."""
        with quietly_all():
            self._client.cancel(list(self._futures))
        self._futures.clear()

    def _take(self, job: FileJob, attempt: int, earlier: FileResult | None,
              result: FileResult) -> None:
        if result.worker:
            self._hosts[result.worker] = result.host
        if result.error is None and (missing := missing_outputs(result, self._out)):
            # Believed only once seen: the rows of what is not here fail.
            kept = [row for row in result.rows if row["output"] not in missing]
            message = next(iter(missing.values()))
            row = error_row(job, message, kind=OUTPUT_ELSEWHERE_KIND)
            result = dataclasses.replace(result, rows=kept + [row],
                                         error=message, host_local=True)
        if earlier is not None:
            result = dataclasses.replace(result, rows=earlier.rows + result.rows)
            if result.error is not None:
                message = f"{earlier.error}; again on host {result.host}: {result.error}"
                result = dataclasses.replace(result, rows=result.rows[:-1] + [
                    dict(result.rows[-1], status=message)], error=message)
        if result.error is not None and result.host_local and attempt == 1:
            others = self._other_workers(result.worker, result.host)
            if others:
                rows = [row for row in result.rows if row["status"] == "ok"]
                done = {(row["num_imf"], row["threshold"]) for row in rows}
                left = [c for c in job.combinations
                        if (c.num_imf, c.threshold_text) not in done]
                self._warn(f"{result.error}; run again on another worker")
                self.submit(job, attempt=2, earlier=dataclasses.replace(result, rows=rows),
                            workers=others, combinations=left)
                return
        self._results[id(job)] = result
        self._bar.file_done(result.error is not None)

    def _other_workers(self, failed: str, host: str) -> list[str]:
        """The workers on hosts other than the one that failed (or on hosts
        not known yet)."""
        self._hosts[failed] = host
        with quietly_all():
            workers = list(self._client.scheduler_info()["workers"])
            if self._workers is not None:
                workers = [w for w in workers if w in self._workers]
            return [w for w in workers if w != failed and self._hosts.get(w) != host]
        return []
