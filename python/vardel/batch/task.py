"""The task, on a worker: one input through the library's sweep, each
output staged, moved into place and recorded in the manifest."""

from __future__ import annotations

import errno
import os
import secrets
import shutil
import socket
import warnings
from dataclasses import dataclass, field
from pathlib import Path

from .._api import silence_message
from .faults import kind_of, names_its_file, one_line, quietly
from .grid import Combination, average_text
from .manifest import (MANIFEST_FORMAT, MANIFEST_NAME, input_identity, load_manifest, sealed,
                       write_json)
from .plan import FileJob
from .summary import SUMMARY_COLUMNS

# Where tasks stage their files before moving them into place, under one
# folder per batch. A task that dies leaves its folder here; the batch
# removes the whole folder once every task has ended.
STAGING_NAME = ".partial"

# The reasons a file can fail on one host and succeed on another: the
# host's view of the output folder (read-only, full, over quota, absent).
HOST_LOCAL_ERRORS = frozenset({errno.EROFS, errno.ENOSPC, errno.EDQUOT, errno.ENOENT,
                               errno.EACCES, errno.EPERM, errno.EFBIG})


@dataclass
class FileResult:
    rows: list[dict]  # what this task did, in grid then channel order
    error: str | None = None  # why the file failed, when it did
    # Where the task ran, and whether its failure belongs to that host (the
    # file may succeed on another).
    host: str = ""
    worker: str = ""
    host_local: bool = False
    # Each output the task put in place, as the summary names it, with its
    # size: the batch looks for each before it believes it.
    outputs: dict[str, int] = field(default_factory=dict)
    # Where the task's host put them: the output folder as it saw it.
    out: str = ""
    # What the batch prints as warnings, each one line (exact silence).
    warnings: list[str] = field(default_factory=list)


class _HostFault(Exception):
    """A fault of the host the task runs on, with the text of its row and
    its kind (cannot_open for an input the host does not see, cannot_write
    for the output folder)."""

    def __init__(self, message: str, kind: str):
        super().__init__(message)
        self.kind = kind


class _OutputFault(Exception):
    """A move or write of an output that failed, its text naming the output
    (not the staging file, gone after the batch) with the system's reason."""

    kind = "cannot_write"


def error_row(job: FileJob, message: str, combination: Combination | None = None, *,
              kind: str) -> dict:
    """The summary's row of a failure: its text in status, its kind in kind."""
    row = {column: "" for column in SUMMARY_COLUMNS}
    row["input"] = job.input
    if combination is not None:
        row["num_imf"] = combination.num_imf
        row["threshold"] = combination.threshold_text
        row["options"] = combination.options
    row["status"] = message
    row["kind"] = kind
    return row


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return ""


def _pin(cpus: list[int]) -> None:
    """Keeps the task's thread on one processor of the batch's own, the
    worker's by its number in the local cluster: long-lived workers left to
    the kernel may share one processor while another stands idle, where the
    programs of a shell loop, each new, are placed on the idlest."""
    try:
        from distributed import get_worker

        number = int(get_worker().name)
        os.sched_setaffinity(0, {cpus[number % len(cpus)]})
    except (ImportError, ValueError, TypeError, OSError, AttributeError):
        pass  # not in a worker of the local cluster: left where it is


def _check_host(job: FileJob, host: str) -> None:
    """Refuses at once a host that does not see the batch's output folder
    (another machine's folder of the same name, or none), or that cannot
    read an input the batch itself sees."""
    if job.staging and not os.path.isdir(job.staging):
        raise _HostFault(f"{job.out}: the batch's output folder is not on host {host}",
                         "cannot_write")
    if not os.path.exists(job.path) and job.input_seen:
        raise _HostFault(f"{job.input}: No such file or directory on host {host}", "cannot_open")


def process_file(job: FileJob) -> FileResult:
    """Rebuilds one input for every combination left, through the library's
    sweep, as vardel-sweep does: the same checks, one decomposition per
    channel, the same file names.

    Each output is written into a staging folder of the batch's and moved
    into place, and the manifest updated, as soon as it is complete; a
    failure stops the file, keeping the combinations already finished.
    """
    import vardel

    host = socket.gethostname()
    result = FileResult([], host=host, worker=_worker_address(), out=job.out)
    rows = result.rows
    staging: Path | None = None
    out = Path(job.out)
    folder = out / job.folder
    manifest: dict | None = None
    written: list[Combination] = []
    in_write: list[Combination] = []
    identity = input_identity(job.path)
    tag = vardel.method_options_tag(**job.method)
    words = vardel.method_options_text(**job.method)
    method = tuple(sorted(job.method.items()))
    # What the input's reading warned of (a file shorter than its header
    # announces), for the summary's warnings column.
    read_warnings: list[str] = []

    def write(name: str, samples, info, sweep_rows) -> None:
        nonlocal staging, manifest
        combination = Combination(sweep_rows[0].num_imf, sweep_rows[0].threshold, tag, words,
                                  method)
        in_write[:] = [combination]
        if staging is None:
            # A short name, whatever the input's: the batch's folder holds
            # this task's alone.
            staging = Path(job.staging or out / STAGING_NAME) / secrets.token_hex(4)
            _output_step(lambda: staging.mkdir(parents=not job.staging), job.folder, host)
            manifest = load_manifest(folder)
            if (manifest is None or identity is None or manifest["input"] != job.path
                    or manifest["vardel"] != job.version
                    or any(manifest[k] != v for k, v in identity.items())):
                manifest = {"format": MANIFEST_FORMAT, "input": job.path,
                            "vardel": job.version, **(identity or {}), "combinations": {}}
        output = f"{job.folder}/{name}"
        channel_rows = [{
            "input": job.input,
            "channel": r.channel,
            "samples": r.samples,
            "num_imf": r.num_imf,
            "threshold": combination.threshold_text,
            "windows": r.windows,
            "hits": r.hits,
            "average_cut_imf": average_text(r.average_cut_imf),
            "saturated": r.saturated,
            "iterations": r.iterations,
            "seconds": f"{r.seconds:.3f}",
            "output": output,
            "status": "ok",
            "options": words,
            "warnings": "; ".join(read_warnings),
        } for r in sweep_rows]
        # As Vardel writes it, whatever the name says: the output keeps the
        # input's format, and its saturations go to the summary. Staged,
        # then moved into place: a batch that has ended has taken the
        # staging folder away, and the move then fails.
        _output_step(lambda: vardel._core.write(str(staging / name), samples, info), output, host)
        _output_step(lambda: os.replace(staging / name, folder / name), output, host)
        status = os.stat(folder / name)
        manifest["combinations"][name] = {
            "num_imf": combination.num_imf,
            "threshold": combination.threshold_text,
            "output": name,
            "output_size": status.st_size,
            "output_mtime_ns": status.st_mtime_ns,
            "rows": [{k: v for k, v in row.items() if k not in ("input", "options")}
                     for row in channel_rows],
        }
        manifest_name = f"{job.folder}/{MANIFEST_NAME}"
        _output_step(lambda: write_json(staging / MANIFEST_NAME, sealed(manifest)), manifest_name,
                     host)
        _output_step(lambda: os.replace(staging / MANIFEST_NAME, folder / MANIFEST_NAME),
                     manifest_name, host)
        rows.extend(channel_rows)
        result.outputs[output] = status.st_size
        written.append(combination)
        in_write.clear()

    if job.cpus:
        _pin(job.cpus)
    try:
        _check_host(job, host)
        # The reading's warnings become the summary's and the batch's lines
        # rather than the worker's own standard error.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            # As bytes: a path that is not UTF-8 is still the file system's.
            samples, _ = vardel.read(os.fsencode(job.path))
            read_warnings[:] = [str(w.message) for w in caught
                                if issubclass(w.category, vardel.ShortFileWarning)]
            result.warnings = [f"{job.input}: {text}" for text in read_warnings]
            if not job.method.get("dither"):
                # The library's rule, worded as the programs word it.
                result.warnings += [f"{job.input}: " + silence_message(s, "--dither 0.001")
                                    for s in vardel.exact_silence(samples) if s.warn]
            del samples
            vardel.sweep(os.fsencode(job.path),
                         [(c.num_imf, c.threshold) for c in job.combinations],
                         write=write, threads=1, **job.method)
        return result
    except (_HostFault, _OutputFault, OSError, ValueError, MemoryError, RuntimeError,
            TypeError) as error:
        if isinstance(error, (_HostFault, _OutputFault)):
            message, kind = str(error), error.kind
            result.host_local = isinstance(error, _HostFault)
        else:
            message, kind = one_line(error), kind_of(error)
            if isinstance(error, OSError) and not names_its_file(error):
                message = f"{job.input}: {message}"
        # The combination under way: the one being written, else the one
        # after the last written (none before the first: the input failed).
        current = in_write[0] if in_write else (
            job.combinations[len(written)] if written else None)
        rows.append(error_row(job, message, current, kind=kind))
        result.error = message
        return result
    finally:
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
            if not job.staging:
                with quietly():
                    os.rmdir(staging.parent)


def _output_step(step, output: str, host: str):
    """step(), with a failure named by the output it was for (not by the
    staging file, which is gone after the batch) and kept as the system's
    reason; one that belongs to this host says which host."""
    try:
        return step()
    except OSError as error:
        # The reason without the staging file's name: the system's words for
        # the errno, else the error's own reason alone.
        if error.errno:
            reason = os.strerror(error.errno)
        elif error.strerror:
            reason = " ".join(error.strerror.split())
        else:
            reason = one_line(error)
        if error.errno in HOST_LOCAL_ERRORS:
            raise _HostFault(f"{output}: {reason} on host {host}", "cannot_write") from None
        raise _OutputFault(f"{output}: {reason}") from None
