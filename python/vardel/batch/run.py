"""The batch: the plan run on a cluster, the results gathered, the summary
written, and the signals that end it."""

from __future__ import annotations

import logging
import os
import secrets
import shutil
import signal
import sys
import threading
from pathlib import Path
from typing import Sequence, TextIO

from vardel import _batch_index

from .cluster import (SCHEDULER_LOST, Heartbeat, LocalClusterStart, NoUsableWorker,
                      SchedulerLost, check_workers, quiet_dask_logs)
from .command_line import PROGRAM, Settings, UsageError, parse_arguments, vardel_version
from .faults import SCHEDULER_LOST_KIND, one_line, quietly, quietly_all, reason
from .gather import Gathering
from .grid import threshold_text
from .lock import FolderInUse, FolderLock
from .plan import FileJob, inputs_the_batch_writes, not_a_regular_file, plan
from .progress import ProgressBar
from .summary import SUMMARY_NAME, in_grid_order, write_summary
from .task import STAGING_NAME, FileResult, error_row

# Signals the batch ends by, after closing its cluster and removing its
# scratch: SIGINT as Ctrl-C always did, and every other whose default action
# ends a process and that someone may send (a service manager's SIGTERM, a
# closed terminal's SIGHUP, Ctrl-\\'s SIGQUIT, a timer's SIGALRM, SIGUSR1...).
# Python itself ignores SIGPIPE and SIGXFSZ; the faults of the process itself
# (SIGSEGV, SIGBUS...) are not for a handler.
ENDING_SIGNALS = (signal.SIGINT, *(getattr(signal, name) for name in (
    "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF",
    "SIGXCPU", "SIGIO", "SIGPWR") if hasattr(signal, name)))


class _EndedBySignal(KeyboardInterrupt):
    """Raised on the main thread by SIGTERM or SIGHUP, so that every
    `finally` on the way out runs as for Ctrl-C."""

    def __init__(self, signal_number: int):
        super().__init__(signal_number)
        self.signal_number = signal_number


def _raise_ending_signal(signal_number, frame):
    raise _EndedBySignal(signal_number)


def run_batch(settings: Settings, err: TextIO) -> int:
    version = vardel_version()
    try:
        settings.out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"{PROGRAM}: {settings.out}: cannot make the output folder: {reason(error)}",
              file=err)
        return 1
    if not os.access(settings.out, os.W_OK | os.X_OK):
        print(f"{PROGRAM}: {settings.out}: the output folder cannot be written", file=err)
        return 1
    lock = FolderLock(settings.out)
    try:
        return _run_locked(settings, err, version)
    finally:
        lock.release()


def _run_locked(settings: Settings, err: TextIO, version: str) -> int:
    staging_root = settings.out.absolute() / STAGING_NAME
    # What an earlier batch left there (killed, or its tasks outlived it) is
    # of no use: one batch at a time writes into a folder (the lock).
    shutil.rmtree(staging_root, ignore_errors=True)
    # The batch's own staging folder: the tasks write only inside it and
    # into the folders made here, and it is gone before the batch returns.
    gate = staging_root / secrets.token_hex(4)
    made: list[Path] = []
    starter: LocalClusterStart | None = None
    bar: ProgressBar | None = None
    jobs: list[FileJob] = []
    pending: list[FileJob] = []
    results: dict[int, FileResult] = {}
    interrupted: KeyboardInterrupt | None = None
    lost: str | None = None
    try:
        gate.mkdir(parents=True)
        if settings.scheduler is None:
            # Started while the plan is read. The workers' own files (locks,
            # spilled data) in the batch's staging folder, which the batch
            # removes: not in the system's temporary folder, where a killed
            # batch would leave them.
            scratch = gate / "dask"
            scratch.mkdir()
            starter = LocalClusterStart(min(settings.workers, len(settings.inputs)),
                                        str(scratch), settings.heartbeat_timeout)
        warnings: list[str] = []
        jobs = plan(settings, version, warnings)
        for line in warnings:
            print(line, file=err)
        written = inputs_the_batch_writes(jobs, settings.out.absolute(), settings.combinations)
        for job in jobs:
            if id(job) in written:
                # As Vardel refuses an input named like its dump: the batch
                # would replace it while reading it.
                print(f"{PROGRAM}: {job.input}: an input is {written[id(job)]} of the output "
                      "folder, which this batch writes; move it elsewhere", file=err)
                return 1
        for job in jobs:
            if job.combinations and (message := not_a_regular_file(job)) is not None:
                results[id(job)] = FileResult([error_row(job, message, kind="cannot_open")],
                                              error=message)
        pending = [job for job in jobs if job.combinations and id(job) not in results]
        bar = ProgressBar(err, total=len(jobs),
                          already_done=sum(not job.combinations for job in jobs),
                          enabled=err.isatty())
        for _ in results:
            bar.file_done(True)
        if pending:
            cpus = _one_each(settings) if starter is not None else []
            for job in pending:
                job.cpus = cpus
                job.staging = str(gate)
                job.input_seen = os.path.exists(job.path)
                folder = Path(job.out) / job.folder
                if not folder.is_dir():
                    folder.mkdir()
                    made.append(folder)
            _run_jobs(settings, pending, results, bar, starter)
    except SchedulerLost as loss:
        lost = str(loss)
    except KeyboardInterrupt as stop:
        interrupted = stop
    finally:
        if bar is not None:
            bar.close()
        if starter is not None:
            starter.close()
        _close_staging(gate, staging_root)
        for folder in made:  # nothing written there
            with quietly():
                os.rmdir(folder)

    if interrupted is not None:
        # Tasks under way may have finished after the interruption: count
        # what is on disk, as the next run will.
        on_disk = plan(settings, version)
        done = sum(not job.combinations for job in on_disk)
        print(f"{PROGRAM}: interrupted with {done} of {len(on_disk)} files done; run the same "
              "command again to continue", file=err)
        if isinstance(interrupted, _EndedBySignal):
            raise interrupted  # main ends the process by the same signal
        return 130
    if lost is not None:
        # The workers may have finished files whose results never came
        # back: what is on disk counts, as for the next run. Only files
        # still unfinished make the loss worth a word.
        on_disk = plan(settings, version)
        unfinished = 0
        for job, now in zip(jobs, on_disk):
            if job in pending and id(job) not in results:
                job.done_rows = now.done_rows
                if now.combinations:
                    unfinished += 1
                    results[id(job)] = FileResult(
                        [error_row(job, lost, now.combinations[0], kind=SCHEDULER_LOST_KIND)
                         if now.done_rows else error_row(job, lost, kind=SCHEDULER_LOST_KIND)],
                        error=lost)
        if unfinished:
            again = ", with a scheduler," if lost == SCHEDULER_LOST else ""
            print(f"{PROGRAM}: {lost}; run the same command again{again} to finish the rest",
                  file=err)

    rows, failed = [], 0
    for job in jobs:
        result = results.get(id(job))
        done = list(job.done_rows)
        if result is not None:
            done.extend(result.rows)
            failed += result.error is not None
            for line in result.warnings:
                print(f"{PROGRAM}: warning: {line}", file=err)
        rows.extend(in_grid_order(done, settings.combinations))
    try:
        summary = write_summary(settings.out, rows)
    except OSError as error:
        print(f"{PROGRAM}: {settings.out / SUMMARY_NAME}: cannot write the summary: "
              f"{reason(error)}", file=err)
        return 1
    _batch_index.write_pages(settings.out, jobs, rows, settings.num_imfs,
                             [threshold_text(t) for t in settings.thresholds], err, PROGRAM)
    skipped = sum(not job.combinations for job in jobs)
    text = f"{PROGRAM}: {len(jobs)} files: {len(jobs) - failed} succeeded, {failed} failed"
    if skipped:
        text += f" ({skipped} already complete)"
    print(f"{text}; summary in {summary}", file=err)
    return 1 if failed else 0


def _one_each(settings: Settings) -> list[int]:
    """The processors this batch may use when its local cluster has one
    worker for each (the default), so each worker keeps to its own; else
    none, and the kernel places them."""
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return []
    return cpus if settings.workers == len(cpus) else []


def _close_staging(gate: Path, staging_root: Path) -> None:
    """Takes the batch's staging folder away for good: renamed first, in
    one step, so that no task still running anywhere can stage or move a
    file into place after it; then removed, and the folder of staging
    folders with it when no other is left."""
    closed = gate.with_name(gate.name + ".closed")
    with quietly():
        os.rename(gate, closed)
    for _ in range(10):
        shutil.rmtree(closed, ignore_errors=True)
        if not os.path.lexists(closed):
            break
    with quietly():
        os.rmdir(staging_root)


def _run_jobs(settings: Settings, pending: list[FileJob], results: dict[int, FileResult],
              bar: ProgressBar, starter: LocalClusterStart | None) -> None:
    from distributed import Client

    # The batch's own lines say what failed and why; Dask's log lines (a
    # worker lost and its task run again, a lost scheduler's tracebacks)
    # would only repeat it.
    quiet_dask_logs(logging.CRITICAL)

    def say(line: str) -> None:
        bar.say(f"{PROGRAM}: {line}")

    client = None
    heartbeat = None
    try:
        if starter is not None:
            client = Client(starter.result())
            workers = None  # this Python's own processes: they import this vardel
        else:
            # Dask's connect timeout (distributed.comm.timeouts.connect) applies.
            client = Client(settings.scheduler)
            workers = check_workers(client, vardel_version(), settings.scheduler, say)
        heartbeat = Heartbeat(client, settings.heartbeat_timeout)
        gathering = Gathering(client, Path(pending[0].out), results, bar, say,
                              settings.scheduler, workers, secrets.token_hex(4))
        for job in pending:
            gathering.submit(job)
        gathering.run()
    finally:
        if heartbeat is not None:
            heartbeat.close()
        if client is not None:
            # A client whose link has dropped may fail to close: the batch's
            # outcome is known by now.
            with quietly_all():
                client.close(timeout=5)


def main(argv: Sequence[str] | None = None) -> int:
    """The vardel-batch command: returns its exit status."""
    argv = sys.argv[1:] if argv is None else argv
    if sys.stderr is None:  # started with standard error closed
        sys.stderr = open(os.devnull, "w")
    try:
        settings = parse_arguments(argv)
    except UsageError as error:
        print(f"{PROGRAM}: {error} (see {PROGRAM} --help)", file=sys.stderr)
        return 2
    except SystemExit as done:  # --help, --version
        return int(done.code or 0)
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for s in ENDING_SIGNALS[1:]:
            if signal.getsignal(s) is not signal.SIG_IGN:  # nohup's stays ignored
                previous[s] = signal.signal(s, _raise_ending_signal)
    try:
        return run_batch(settings, sys.stderr)
    except _EndedBySignal as ended:
        # Everything closed and removed on the way here: now end as the
        # signal would have ended the batch, with the status a shell expects.
        sys.stderr.flush()
        signal.signal(ended.signal_number, signal.SIG_DFL)
        os.kill(os.getpid(), ended.signal_number)
        return 128 + ended.signal_number
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except (OSError, NoUsableWorker, FolderInUse) as error:
        # The scheduler cannot be reached, the cluster cannot start, no
        # worker can run the tasks.
        print(f"{PROGRAM}: {one_line(error)}", file=sys.stderr)
        return 1
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
