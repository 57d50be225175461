"""The task, on a worker: one input through the library's sweep, each
output staged, moved into place and recorded in the manifest."""

from __future__ import annotations

import os
import secrets
import shutil
import socket
from dataclasses import dataclass
from pathlib import Path

from .faults import one_line, quietly
from .grid import Combination
from .manifest import MANIFEST_FORMAT, MANIFEST_NAME, input_identity, load_manifest, write_json
from .plan import FileJob
from .summary import SUMMARY_COLUMNS

# Where tasks stage their files before moving them into place. A task that
# dies leaves its folder here; the batch removes the whole folder once every
# task has ended.
STAGING_NAME = ".partial"


@dataclass
class FileResult:
    rows: list[dict]  # what this task did, in grid then channel order
    error: str | None = None  # why the file failed, when it did


def error_row(job: FileJob, message: str, combination: Combination | None = None) -> dict:
    row = {column: "" for column in SUMMARY_COLUMNS}
    row["input"] = job.input
    if combination is not None:
        row["num_imf"] = combination.num_imf
        row["threshold"] = combination.threshold_text
    row["status"] = message
    return row


def process_file(job: FileJob) -> FileResult:
    """Rebuilds one input for every combination left, through the library's
    sweep, as vardel-sweep does: the same checks, one decomposition per
    channel, the same file names.

    Each output is written into a staging folder under the output folder
    and moved into place, and the manifest updated, as soon as it is
    complete; a failure stops the file, keeping the combinations already
    finished.
    """
    import vardel

    rows: list[dict] = []
    staging: Path | None = None
    out = Path(job.out)
    folder = out / job.folder
    manifest: dict | None = None
    written: list[Combination] = []
    in_write: list[Combination] = []
    identity = input_identity(job.path)

    def write(name: str, samples, info, sweep_rows) -> None:
        nonlocal staging, manifest
        combination = Combination(sweep_rows[0].num_imf, sweep_rows[0].threshold)
        in_write[:] = [combination]
        if staging is None:
            folder.mkdir(parents=True, exist_ok=True)
            staging = out / STAGING_NAME / (
                f"{job.folder}.{socket.gethostname()}.{os.getpid()}.{secrets.token_hex(4)}")
            make_staging(staging)
            manifest = load_manifest(folder)
            if (manifest is None or identity is None or manifest["input"] != job.path
                    or manifest["vardel"] != job.version
                    or any(manifest[k] != v for k, v in identity.items())):
                manifest = {"format": MANIFEST_FORMAT, "input": job.path,
                            "vardel": job.version, **(identity or {}), "combinations": {}}
        channel_rows = [{
            "input": job.input,
            "channel": r.channel,
            "samples": r.samples,
            "num_imf": r.num_imf,
            "threshold": combination.threshold_text,
            "windows": r.windows,
            "hits": r.hits,
            "average_cut_imf": vardel.average_text(r.average_cut_imf),
            "saturated": r.saturated,
            "iterations": r.iterations,
            "seconds": f"{r.seconds:.3f}",
            "output": f"{job.folder}/{name}",
            "status": "ok",
        } for r in sweep_rows]
        # As Vardel writes it, whatever the name says: the output keeps the
        # input's format, and its saturations go to the summary.
        vardel._core.write(str(staging / name), samples, info)
        os.replace(staging / name, folder / name)
        status = os.stat(folder / name)
        manifest["combinations"][combination.key] = {
            "num_imf": combination.num_imf,
            "threshold": combination.threshold_text,
            "output": name,
            "output_size": status.st_size,
            "output_mtime_ns": status.st_mtime_ns,
            "rows": [{k: v for k, v in row.items() if k != "input"} for row in channel_rows],
        }
        write_json(staging / MANIFEST_NAME, manifest)
        os.replace(staging / MANIFEST_NAME, folder / MANIFEST_NAME)
        rows.extend(channel_rows)
        written.append(combination)
        in_write.clear()

    try:
        vardel.sweep(job.path, [(c.num_imf, c.threshold) for c in job.combinations],
                     write=write, threads=1)
        return FileResult(rows)
    except (OSError, ValueError, MemoryError, RuntimeError, TypeError) as error:
        message = one_line(error)
        if isinstance(error, OSError) and job.path not in message and job.input not in message:
            message = f"{job.input}: {message}"
        # The combination under way: the one being written, else the one
        # after the last written (none before the first: the input failed).
        current = in_write[0] if in_write else (
            job.combinations[len(written)] if written else None)
        return FileResult(rows + [error_row(job, message, current)], error=message)
    finally:
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
            # The last task out takes the staging folder with it, so that a
            # task that outlives its batch (a lost scheduler) leaves nothing.
            with quietly():
                os.rmdir(staging.parent)


def make_staging(staging: Path) -> None:
    # Another task may take the empty parent away between the two mkdirs.
    for attempt in range(10):
        try:
            staging.parent.mkdir(exist_ok=True)
            staging.mkdir()
            return
        except FileNotFoundError:
            if attempt == 9:
                raise
