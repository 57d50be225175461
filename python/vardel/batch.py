"""vardel-batch: Vardel over a whole corpus, on Dask's distributed scheduler.

One task per input file: the task reads the file, decomposes each channel once
with the largest number of IMFs asked for, and writes the rebuilt signal of
every (num_imf, threshold) combination into a folder of its own under the
output folder, each file equal to what ``Vardel FILE out K T`` writes. The
batch ends with ``summary.csv``, one row per file, combination and channel.

Without ``--scheduler`` the batch starts a local cluster of single-threaded
worker processes and closes it at the end; with it, it connects to a running
scheduler, so the same command spreads a corpus over many machines. Every
folder keeps a ``manifest.json`` of what is complete, so rerunning the same
command skips the finished combinations. ``vardel-batch --help`` lists the
options; ``man vardel-batch`` has the whole story.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import hashlib
import json
import logging
import os
import secrets
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence, TextIO

PROGRAM = "vardel-batch"

SUMMARY_NAME = "summary.csv"
SUMMARY_COLUMNS = (
    "input",
    "channel",
    "samples",
    "num_imf",
    "threshold",
    "windows",
    "hits",
    "average_cut_imf",
    "saturated",
    "iterations",
    "seconds",
    "output",
    "status",
)
MANIFEST_NAME = "manifest.json"
# Bumped whenever the manifest's meaning changes: an older one then counts as
# absent and its combinations are redone.
MANIFEST_FORMAT = 1
# Where tasks stage their files before moving them into place. A task that
# dies leaves its folder here; the batch removes the whole folder once every
# task has ended.
STAGING_NAME = ".partial"

class UsageError(Exception):
    """A command line that cannot start a batch (exit status 2)."""


# ---------------------------------------------------------------------------
# The command line


@dataclass(frozen=True)
class Combination:
    """One (num_imf, threshold) pair of the grid."""

    num_imf: int
    threshold: float

    @property
    def threshold_text(self) -> str:
        return threshold_text(self.threshold)

    @property
    def key(self) -> str:
        return f"k{self.num_imf}_t{self.threshold_text}"


@dataclass
class Settings:
    """What a batch runs: the grid, the inputs and where things go."""

    num_imfs: list[int]
    thresholds: list[float]
    out: Path
    inputs: list[str]
    scheduler: str | None = None
    workers: int = 1
    force: bool = False

    @property
    def combinations(self) -> list[Combination]:
        return [Combination(k, t) for k in self.num_imfs for t in self.thresholds]


def threshold_text(value: float) -> str:
    """The shortest text that reads back to the same double, as vardel-sweep
    names its files: 0.5, 1, 1e-05, 100, -0, inf, nan (the library's rule)."""
    import vardel

    return vardel.threshold_text(value)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, then status 2
        raise UsageError(message)


def _default_workers() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _num_imf_list(text: str) -> list[int]:
    # vardel-sweep's rule, from the library, so both accept and refuse the
    # same texts; a refusal is the command line's (status 2).
    import vardel

    try:
        return vardel.parse_num_imf_list(text)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _threshold_list(text: str) -> list[float]:
    import vardel

    try:
        return vardel.parse_threshold_list(text)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _unique(values, key):
    seen, kept = set(), []
    for value in values:
        if key(value) not in seen:
            seen.add(key(value))
            kept.append(value)
    return kept


def _positive(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not at least 1")
    return value


def _version() -> str:
    try:
        import vardel

        return getattr(vardel, "__version__", "unknown")
    except ImportError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROGRAM,
        description=(
            "Run Vardel on many files at several num_IMF and Hurst_threshold values, "
            "one decomposition per channel, on a local Dask cluster or a running "
            "Dask scheduler. Each file's outputs go to a folder of its own under --out, "
            "with summary.csv beside them; rerunning the same command continues an "
            "interrupted batch."),
        epilog="Exit status: 0 when every file succeeded, 1 when any failed, 2 for a bad "
        "command line, 130 when interrupted.")
    parser.add_argument("files", nargs="*", metavar="FILES",
                        help="input files (sound when the path contains .wav, text otherwise)")
    parser.add_argument("--list", metavar="FILES.txt", action="append", default=[],
                        help="a text file naming one input per line (blank lines ignored); "
                        "'-' reads the names from standard input")
    parser.add_argument("--num-imf", required=True, type=_num_imf_list, metavar="K[,K...]",
                        help="numbers of IMFs, comma-separated")
    parser.add_argument("--threshold", required=True, type=_threshold_list,
                        metavar="T[,T...]", help="Hurst thresholds, comma-separated")
    parser.add_argument("--out", required=True, type=Path, metavar="DIR",
                        help="output folder (made when missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler, e.g. tcp://HOST:8786; without it a "
                        "local cluster runs the batch")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--force", action="store_true",
                        help="redo every combination, also those already complete")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {_version()}")
    return parser


def parse_arguments(argv: Sequence[str], stdin: TextIO | None = None) -> Settings:
    """Turns the arguments after the program name into settings.

    Raises UsageError for a command line that cannot start a batch; --help
    and --version print and raise SystemExit(0) as argparse does.
    """
    parser = build_parser()
    args = parser.parse_args(list(argv))
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("--workers is for the local cluster; the workers of --scheduler "
                         "are started with 'dask worker'")
    inputs = list(args.files)
    for name in args.list:
        inputs.extend(_read_list(name, stdin if stdin is not None else sys.stdin))
    if not inputs:
        raise UsageError("no input files (give FILES or --list FILES.txt)")
    # The same file twice would race for one folder: it runs once.
    inputs = _unique(inputs, lambda p: os.path.abspath(p))
    return Settings(num_imfs=args.num_imf, thresholds=args.threshold, out=args.out,
                    inputs=inputs, scheduler=args.scheduler,
                    workers=args.workers or _default_workers(), force=args.force)


def _read_list(name: str, stdin: TextIO) -> list[str]:
    try:
        if name == "-":
            text = stdin.read()
        else:
            with open(name, encoding="utf-8") as handle:
                text = handle.read()
    except (OSError, UnicodeDecodeError) as error:
        raise UsageError(f"--list {name}: {_reason(error)}") from None
    # Only the line end is taken off, so a name may hold blanks.
    return [line.rstrip("\r") for line in text.split("\n") if line.strip()]


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return _one_line(error)


def _one_line(error: BaseException) -> str:
    if len(error.args) == 1 and isinstance(error.args[0], str):
        # The message alone: an OSError given a filename afterwards prints
        # "[Errno None] None: ..." as its str().
        text = error.args[0]
    else:
        text = str(error)
    text = " ".join(text.split())
    if isinstance(error, MemoryError):
        return f"out of memory{': ' + text if text else ''}"
    return text or type(error).__name__


# ---------------------------------------------------------------------------
# The plan: folders, and what an earlier batch already finished


def folder_names(inputs: Sequence[str], out: Path) -> list[str]:
    """The folder under `out` that each input's outputs go to.

    The file name without its last extension, unless two inputs share it,
    it would be hidden or clash with summary.csv, or an earlier batch put
    another input there: then a short hash of the absolute path follows it.
    The same command gives the same names every time.
    """
    stems = [Path(p).name.rsplit(".", 1)[0] if "." in Path(p).name[1:] else Path(p).name
             for p in inputs]
    counts: dict[str, int] = {}
    for stem in stems:
        counts[stem] = counts.get(stem, 0) + 1
    names = []
    for path, stem in zip(inputs, stems):
        absolute = os.path.abspath(path)
        plain = (counts[stem] == 1 and stem and not stem.startswith(".")
                 and stem != SUMMARY_NAME and _folder_free_for(out / stem, absolute))
        if plain:
            names.append(stem)
        else:
            digest = hashlib.sha256(absolute.encode("utf-8", "surrogateescape")).hexdigest()
            names.append(f"{stem.lstrip('.') or 'input'}-{digest[:8]}")
    return names


def _folder_free_for(folder: Path, absolute_input: str) -> bool:
    manifest = _load_manifest(folder)
    return manifest is None or manifest.get("input") == absolute_input


def _load_manifest(folder: Path) -> dict | None:
    try:
        with open(folder / MANIFEST_NAME, encoding="utf-8") as handle:
            manifest = json.load(handle)
    except (OSError, ValueError):
        return None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        return None
    return manifest


def _input_identity(path: str) -> dict | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return {"input_size": status.st_size, "input_mtime_ns": status.st_mtime_ns}


def _manifest_matches(manifest: dict, absolute_input: str, version: str) -> bool:
    identity = _input_identity(absolute_input)
    return (identity is not None and manifest.get("input") == absolute_input
            and manifest.get("vardel") == version
            and all(manifest.get(k) == v for k, v in identity.items()))


def _complete_entry(manifest: dict, folder: Path, combination: Combination) -> dict | None:
    """The manifest's record of `combination` when its output is still the
    file the record describes."""
    entry = manifest.get("combinations", {}).get(combination.key)
    if not isinstance(entry, dict):
        return None
    try:
        status = os.stat(folder / entry["output"])
    except (OSError, KeyError, TypeError):
        return None
    if status.st_size != entry.get("output_size") or status.st_mtime_ns != entry.get(
            "output_mtime_ns"):
        return None
    return entry


@dataclass
class FileJob:
    """One input's share of a batch: sent to a worker when anything is left."""

    input: str  # as the user gave it; the summary shows it so
    path: str  # absolute, for the workers
    out: str  # the output folder, absolute
    folder: str  # under out
    combinations: list[Combination]  # left to do
    version: str
    done_rows: list[dict] = field(default_factory=list)  # from the manifest


def plan(settings: Settings, version: str) -> list[FileJob]:
    out = settings.out.absolute()
    jobs = []
    for path, folder in zip(settings.inputs, folder_names(settings.inputs, out)):
        absolute = os.path.abspath(path)
        job = FileJob(input=path, path=absolute, out=str(out), folder=folder,
                      combinations=[], version=version)
        manifest = None if settings.force else _load_manifest(out / folder)
        if manifest is not None and not _manifest_matches(manifest, absolute, version):
            manifest = None
        for combination in settings.combinations:
            entry = manifest and _complete_entry(manifest, out / folder, combination)
            if entry:
                job.done_rows.extend(dict(row, input=path) for row in entry["rows"])
            else:
                job.combinations.append(combination)
        jobs.append(job)
    return jobs


# ---------------------------------------------------------------------------
# The task, on a worker


@dataclass
class FileResult:
    rows: list[dict]  # what this task did, in grid then channel order
    error: str | None = None  # why the file failed, when it did


def average_text(value: float) -> str:
    """A double as Vardel prints it: six significant digits, NaN as -nan or
    nan by its sign bit (the library's rule)."""
    import vardel

    return vardel.average_text(value)


def _error_row(job: FileJob, message: str, combination: Combination | None = None) -> dict:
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
    identity = _input_identity(job.path)

    def write(name: str, samples, info, sweep_rows) -> None:
        nonlocal staging, manifest
        combination = Combination(sweep_rows[0].num_imf, sweep_rows[0].threshold)
        in_write[:] = [combination]
        if staging is None:
            folder.mkdir(parents=True, exist_ok=True)
            staging = out / STAGING_NAME / (
                f"{job.folder}.{socket.gethostname()}.{os.getpid()}.{secrets.token_hex(4)}")
            staging.mkdir(parents=True)
            manifest = _load_manifest(folder)
            if (manifest is None or identity is None or manifest.get("input") != job.path
                    or manifest.get("vardel") != job.version
                    or any(manifest.get(k) != v for k, v in identity.items())):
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
        vardel.write(str(staging / name), samples, info)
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
        _write_json(staging / MANIFEST_NAME, manifest)
        os.replace(staging / MANIFEST_NAME, folder / MANIFEST_NAME)
        rows.extend(channel_rows)
        written.append(combination)
        in_write.clear()

    try:
        vardel.sweep(job.path, [(c.num_imf, c.threshold) for c in job.combinations],
                     write=write, threads=1)
        return FileResult(rows)
    except (OSError, ValueError, MemoryError, RuntimeError, TypeError) as error:
        message = _one_line(error)
        if isinstance(error, OSError) and job.path not in message and job.input not in message:
            message = f"{job.input}: {message}"
        # The combination under way: the one being written, else the one
        # after the last written (none before the first: the input failed).
        current = in_write[0] if in_write else (
            job.combinations[len(written)] if written else None)
        return FileResult(rows + [_error_row(job, message, current)], error=message)
    finally:
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)


def _write_json(path: Path, value) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=1, allow_nan=False)
        handle.write("\n")
        handle.flush()
        os.fsync(handle.fileno())


# ---------------------------------------------------------------------------
# The summary


def write_summary(out: Path, rows: Iterable[dict]) -> Path:
    """Writes summary.csv beside the folders, through a temporary file, so
    it is either the new one or the old one."""
    path = out / SUMMARY_NAME
    temporary = out / f".{SUMMARY_NAME}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as handle:
            writer = csv.DictWriter(handle, fieldnames=SUMMARY_COLUMNS, lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows)
        os.replace(temporary, path)
    except BaseException:
        with _quietly():
            os.unlink(temporary)
        raise
    return path


class _quietly:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, OSError)


# ---------------------------------------------------------------------------
# The progress bar


def _clock(seconds: float) -> str:
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"


class ProgressBar:
    """Files done of total, failures, elapsed and estimated time left, redrawn
    in place on standard error when it is a terminal; silent otherwise."""

    def __init__(self, stream: TextIO, total: int, already_done: int, enabled: bool):
        self._stream = stream
        self._total = total
        self._done = already_done  # files finished, here or by an earlier batch
        self._skipped = already_done
        self._failed = 0
        self._start = time.monotonic()
        self._enabled = enabled
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        if enabled:
            self._draw()
            self._thread = threading.Thread(target=self._tick, daemon=True)
            self._thread.start()

    def file_done(self, failed: bool) -> None:
        with self._lock:
            self._done += 1
            self._failed += failed
        self._draw()

    def line(self, width: int) -> str:
        elapsed = time.monotonic() - self._start
        worked = self._done - self._skipped
        left = self._total - self._done
        if left == 0:
            estimate = "0:00 left"
        elif worked > 0:
            estimate = f"about {_clock(elapsed / worked * left)} left"
        else:
            estimate = "time left unknown"
        text = (f" {self._done}/{self._total} files, {self._failed} failed, "
                f"{_clock(elapsed)} elapsed, {estimate}")
        room = width - len(text) - 3
        if room >= 10:
            bar_width = min(room, 40)
            filled = bar_width * self._done // max(self._total, 1)
            text = "[" + "#" * filled + "." * (bar_width - filled) + "]" + text
        return text[:max(width - 1, 0)]

    def _draw(self) -> None:
        if not self._enabled:
            return
        width = shutil.get_terminal_size((80, 24)).columns
        with self._lock:
            self._stream.write("\r\x1b[K" + self.line(width))
            self._stream.flush()

    def _tick(self) -> None:
        while not self._stop.wait(1.0):
            self._draw()

    def close(self) -> None:
        """Erases the bar, so the lines that follow stand alone."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self._enabled:
            with self._lock:
                self._stream.write("\r\x1b[K")
                self._stream.flush()
            self._enabled = False


# ---------------------------------------------------------------------------
# The batch


def _quiet_dask_logs(level: int) -> None:
    # Dask's own warnings (a worker lost and its task run again, a slow
    # event loop) are its business; the summary reports what failed.
    for name in ("distributed", "tornado"):
        logging.getLogger(name).setLevel(level)


def _local_cluster(workers: int, scratch: str):
    from distributed import LocalCluster

    # The workers ignore a terminal's Ctrl-C, which reaches the whole
    # process group: the batch closes them itself. They inherit the
    # disposition from this process while the cluster starts.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # No dashboard; the scheduler's own HTTP server, which it always
        # starts, on a free loopback port rather than on 8787, which
        # another cluster on this machine may hold.
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None,
                            scheduler_kwargs={"dashboard": False,
                                              "dashboard_address": "127.0.0.1:0"},
                            silence_logs=logging.CRITICAL, local_directory=scratch,
                            env={"OMP_NUM_THREADS": "1"})
    finally:
        signal.signal(signal.SIGINT, previous)


def run_batch(settings: Settings, err: TextIO) -> int:
    version = _version()
    try:
        settings.out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"{PROGRAM}: {settings.out}: cannot make the output folder: {_reason(error)}",
              file=err)
        return 1
    if not os.access(settings.out, os.W_OK | os.X_OK):
        print(f"{PROGRAM}: {settings.out}: the output folder cannot be written", file=err)
        return 1
    jobs = plan(settings, version)
    pending = [job for job in jobs if job.combinations]
    results: dict[int, FileResult] = {}
    bar = ProgressBar(err, total=len(jobs), already_done=len(jobs) - len(pending),
                      enabled=err.isatty())
    interrupted = False
    try:
        if pending:
            _run_jobs(settings, pending, jobs, results, bar)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        bar.close()
        # Every task has ended (or its worker is gone): what a task left
        # half-staged is of no use to anyone.
        if not interrupted or settings.scheduler is None:
            shutil.rmtree(settings.out.absolute() / STAGING_NAME, ignore_errors=True)

    if interrupted:
        # Tasks under way may have finished after the interruption: count
        # what is on disk, as the next run will.
        done = sum(not job.combinations for job in plan(settings, version))
        print(f"{PROGRAM}: interrupted with {done} of {len(jobs)} files done; run the same "
              "command again to continue", file=err)
        return 130

    rows, failed = [], 0
    for index, job in enumerate(jobs):
        result = results.get(id(job))
        done = list(job.done_rows)
        if result is not None:
            done.extend(result.rows)
            failed += result.error is not None
        rows.extend(_in_grid_order(done, settings.combinations))
    try:
        summary = write_summary(settings.out, rows)
    except OSError as error:
        print(f"{PROGRAM}: {settings.out / SUMMARY_NAME}: cannot write the summary: "
              f"{_reason(error)}", file=err)
        return 1
    skipped = len(jobs) - len(pending)
    text = f"{PROGRAM}: {len(jobs)} files: {len(jobs) - failed} succeeded, {failed} failed"
    if skipped:
        text += f" ({skipped} already complete)"
    print(f"{text}; summary in {summary}", file=err)
    return 1 if failed else 0


def _in_grid_order(rows: list[dict], combinations: list[Combination]) -> list[dict]:
    order = {c.key: i for i, c in enumerate(combinations)}

    def position(row):
        if row["status"] != "ok" and row["num_imf"] == "":
            return (len(order), 0)
        key = Combination(int(row["num_imf"]), float(row["threshold"])).key
        return (order.get(key, len(order)), 0 if row["channel"] == "" else int(row["channel"]))

    return sorted(rows, key=position)


def _run_jobs(settings: Settings, pending: list[FileJob], jobs: list[FileJob],
              results: dict[int, FileResult], bar: ProgressBar) -> None:
    from distributed import Client, as_completed
    from distributed.scheduler import KilledWorker

    # A local cluster is this command's own business, down to the errors
    # its workers log while it closes them after Ctrl-C; a shared scheduler's
    # errors are worth seeing.
    _quiet_dask_logs(logging.ERROR if settings.scheduler else logging.CRITICAL)
    cluster = None
    scratch = None
    try:
        if settings.scheduler is None:
            # The workers' own files (locks, spilled data) in a folder of
            # this batch's, not in a folder that every Dask user shares.
            scratch = tempfile.mkdtemp(prefix="vardel-batch.")
            cluster = _local_cluster(min(settings.workers, len(pending)), scratch)
            client = Client(cluster)
        else:
            # Dask's connect timeout (distributed.comm.timeouts.connect) applies.
            client = Client(settings.scheduler)
        with client:
            batch = secrets.token_hex(4)
            futures = {}
            for job in pending:
                # The rows already done stay here; the task needs the rest.
                task = dataclasses.replace(job, done_rows=[])
                future = client.submit(process_file, task, key=f"vardel-{job.folder}-{batch}",
                                       pure=False)
                futures[future] = job
            try:
                for future in as_completed(futures):
                    job = futures[future]
                    try:
                        result = future.result()
                    except KilledWorker:
                        message = ("its worker died each time it ran it (killed, or out of "
                                   "memory)")
                        result = FileResult([_error_row(job, message)], error=message)
                    except Exception as error:  # raised in the task: reported, not fatal
                        message = _one_line(error)
                        result = FileResult([_error_row(job, message)], error=message)
                    results[id(job)] = result
                    bar.file_done(result.error is not None)
            except BaseException:
                client.cancel(list(futures))
                raise
    finally:
        if cluster is not None:
            cluster.close()
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)


def main(argv: Sequence[str] | None = None) -> int:
    """The vardel-batch command: returns its exit status."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        settings = parse_arguments(argv)
    except UsageError as error:
        print(f"{PROGRAM}: {error} (see {PROGRAM} --help)", file=sys.stderr)
        return 2
    except SystemExit as done:  # --help, --version
        return int(done.code or 0)
    try:
        return run_batch(settings, sys.stderr)
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except OSError as error:
        # The scheduler cannot be reached, the cluster cannot start.
        print(f"{PROGRAM}: {_one_line(error)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
