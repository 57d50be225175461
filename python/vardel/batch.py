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
import math
import os
import secrets
import shutil
import signal
import socket
import stat
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence, TextIO

from vardel import _batch_index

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
    heartbeat_timeout: float = 60.0

    @property
    def combinations(self) -> list[Combination]:
        return [Combination(k, t) for k in self.num_imfs for t in self.thresholds]


def output_extension(input_path: str) -> str:
    """The extension of an input's outputs, as the library names them: a
    sound input's own (the output keeps its format), else .wav."""
    import vardel

    return vardel.grid_file_name(0, 0.0, input_path)[len("k0_t0"):]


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


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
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
    # Taken as text: Path("") would be the current folder.
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="output folder (made when missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler, e.g. tcp://HOST:8786; without it a "
                        "local cluster runs the batch")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--force", action="store_true",
                        help="redo every combination, also those already complete")
    parser.add_argument("--heartbeat-timeout", type=_seconds, default=60.0, metavar="SECONDS",
                        help="a worker silent this long (stopped, frozen) is dropped and its "
                        "task run elsewhere; also how long the local cluster's workers may "
                        "take to start (default: 60)")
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
    if args.out == "":
        raise UsageError("--out is empty; give a folder ('.' for the current one)")
    inputs = list(args.files)
    for name in args.list:
        inputs.extend(_read_list(name, stdin if stdin is not None else sys.stdin))
    if not inputs:
        raise UsageError("no input files (give FILES or --list FILES.txt)")
    # The same file twice would race for one folder: it runs once.
    inputs = _unique(inputs, lambda p: os.path.abspath(p))
    return Settings(num_imfs=args.num_imf, thresholds=args.threshold, out=Path(args.out),
                    inputs=inputs, scheduler=args.scheduler,
                    workers=args.workers or _default_workers(), force=args.force,
                    heartbeat_timeout=args.heartbeat_timeout)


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
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        # As the programs say it, the path first, rather than "[Errno 2] ...".
        text = " ".join(error.strerror.split())
        name = os.fsdecode(error.filename)
        return text if name and name in text else f"{name}: {text}"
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
    manifest, _ = _read_manifest(folder)
    return manifest is None or manifest["input"] == absolute_input


def _load_manifest(folder: Path) -> dict | None:
    """The folder's manifest when it is one this version wrote, else None."""
    return _read_manifest(folder)[0]


# What a manifest holds, key by key: anything else in it (an edit by hand, a
# file from elsewhere) makes the whole manifest count as absent.
_MANIFEST_KEYS = {"format", "input", "vardel", "input_size", "input_mtime_ns", "combinations"}
_ENTRY_KEYS = {"num_imf", "threshold", "output", "output_size", "output_mtime_ns", "rows"}
_ROW_KEYS = set(SUMMARY_COLUMNS) - {"input"}
# A manifest is a few kilobytes a combination; far beyond that it is not one.
_MANIFEST_MOST_BYTES = 64 << 20


def _read_manifest(folder: Path) -> tuple[dict | None, str | None]:
    """The folder's manifest, or None and why it cannot be used: None for a
    missing manifest or one of another format (both simply redone), else the
    reason, for one warning line."""
    path = folder / MANIFEST_NAME
    try:
        with open(path, "rb") as handle:
            data = handle.read(_MANIFEST_MOST_BYTES + 1)
    except FileNotFoundError:
        return None, None
    except OSError as error:
        return None, f"cannot be read: {_reason(error)}"
    if len(data) > _MANIFEST_MOST_BYTES:
        return None, "is far larger than a manifest"
    try:
        manifest = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:  # JSON nested too deep for the parser
        return None, f"is not JSON ({type(error).__name__})"
    if isinstance(manifest, dict) and _is_int(manifest.get("format")) and (
            manifest["format"] != MANIFEST_FORMAT):
        return None, None  # an older or newer layout: redone without a word
    problem = _manifest_problem(manifest, folder.name)
    return (None, problem) if problem else (manifest, None)


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _manifest_problem(manifest, folder: str) -> str | None:
    """What in `manifest` is not as this version writes it, or None."""
    if not isinstance(manifest, dict):
        return f"holds {type(manifest).__name__} where an object was written"
    if set(manifest) != _MANIFEST_KEYS:
        return _keys_problem("the manifest", manifest, _MANIFEST_KEYS)
    for key in ("input", "vardel"):
        if not isinstance(manifest[key], str):
            return f"{key} is not a string"
    for key in ("input_size", "input_mtime_ns"):
        if not _is_int(manifest[key]) or manifest[key] < 0:
            return f"{key} is not a count"
    if not isinstance(manifest["combinations"], dict):
        return "combinations is not an object"
    for key, entry in manifest["combinations"].items():
        problem = _entry_problem(key, entry, folder)
        if problem:
            return f"combination {key!r}: {problem}"
    return None


def _keys_problem(what: str, value: dict, expected: set) -> str:
    missing = sorted(expected - set(value))
    extra = sorted(str(k) for k in set(value) - expected)
    return f"{what} " + "; ".join(
        ([f"lacks {', '.join(missing)}"] if missing else [])
        + ([f"has unknown {', '.join(extra)}"] if extra else []))


def _entry_problem(key: str, entry, folder: str) -> str | None:
    if not isinstance(entry, dict):
        return f"holds {type(entry).__name__} where an object was written"
    if set(entry) != _ENTRY_KEYS:
        return _keys_problem("the entry", entry, _ENTRY_KEYS)
    if not _is_int(entry["num_imf"]) or not isinstance(entry["threshold"], str):
        return "num_imf or threshold is not as written"
    if key != f"k{entry['num_imf']}_t{entry['threshold']}":
        return "its key does not name its num_imf and threshold"
    output = entry["output"]
    if (not isinstance(output, str) or not output.startswith(key + ".")
            or "/" in output or "\0" in output):
        return "output is not this combination's file name"
    for name in ("output_size", "output_mtime_ns"):
        if not _is_int(entry[name]) or entry[name] < 0:
            return f"{name} is not a count"
    rows = entry["rows"]
    if not isinstance(rows, list) or not rows:
        return "rows is not a list of rows"
    for channel, row in enumerate(rows, 1):
        problem = _row_problem(row, channel, entry, folder)
        if problem:
            return f"row {channel}: {problem}"
    if len({row["samples"] for row in rows}) != 1:
        return "its channels differ in length"
    return None


def _row_problem(row, channel: int, entry: dict, folder: str) -> str | None:
    if not isinstance(row, dict):
        return f"holds {type(row).__name__} where an object was written"
    if set(row) != _ROW_KEYS:
        return _keys_problem("the row", row, _ROW_KEYS)
    counts = ("channel", "samples", "num_imf", "windows", "hits", "saturated", "iterations")
    if not all(_is_int(row[c]) and row[c] >= 0 for c in counts):
        return "a count is not a count"
    texts = ("threshold", "average_cut_imf", "seconds", "output", "status")
    if not all(isinstance(row[c], str) for c in texts):
        return "a text is not a string"
    if (row["channel"] != channel or row["num_imf"] != entry["num_imf"]
            or row["threshold"] != entry["threshold"] or row["status"] != "ok"
            or row["output"] != f"{folder}/{entry['output']}"):
        return "it does not describe this combination"
    import vardel

    if (row["windows"] != vardel.window_count(row["samples"]) or row["hits"] > row["windows"]
            or row["saturated"] > row["samples"]):
        return "its counts do not agree"
    try:
        float(row["average_cut_imf"])
        if not float(row["seconds"]) >= 0:
            raise ValueError
    except ValueError:
        return "average_cut_imf or seconds is not a number"
    return None


def _input_identity(path: str) -> dict | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return {"input_size": status.st_size, "input_mtime_ns": status.st_mtime_ns}


def _manifest_matches(manifest: dict, absolute_input: str, version: str) -> bool:
    identity = _input_identity(absolute_input)
    return (identity is not None and manifest["input"] == absolute_input
            and manifest["vardel"] == version
            and all(manifest[k] == v for k, v in identity.items()))


def _complete_rows(manifest: dict, folder: Path, combination: Combination,
                   job_input: str, folder_name: str) -> list[dict] | None:
    """The summary rows of `combination` when its output is still the file
    the manifest describes. What the summary can take from the output and
    the command (the input, the combination, the file's path, the status)
    is taken from them; the measured figures, checked, from the manifest."""
    entry = manifest["combinations"].get(combination.key)
    if entry is None or entry["output"] != combination.key + output_extension(manifest["input"]):
        return None
    try:
        status = os.stat(folder / entry["output"])
    except OSError:
        return None
    if (not stat.S_ISREG(status.st_mode) or status.st_size != entry["output_size"]
            or status.st_mtime_ns != entry["output_mtime_ns"]):
        return None
    return [dict(row, input=job_input, num_imf=combination.num_imf,
                 threshold=combination.threshold_text, output=f"{folder_name}/{entry['output']}",
                 status="ok") for row in entry["rows"]]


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


def plan(settings: Settings, version: str,
         warnings: list[str] | None = None) -> list[FileJob]:
    """Every input's job, with what an earlier batch completed; a manifest
    that cannot be trusted adds one line to `warnings` and its file is
    redone."""
    out = settings.out.absolute()
    jobs = []
    for path, folder in zip(settings.inputs, folder_names(settings.inputs, out)):
        absolute = os.path.abspath(path)
        job = FileJob(input=path, path=absolute, out=str(out), folder=folder,
                      combinations=[], version=version)
        manifest = None
        if not settings.force:
            manifest, problem = _read_manifest(out / folder)
            if problem and warnings is not None:
                warnings.append(f"{PROGRAM}: {settings.out / folder / MANIFEST_NAME}: {problem}; "
                                f"{path} is redone")
        if manifest is not None and not _manifest_matches(manifest, absolute, version):
            manifest = None
        for combination in settings.combinations:
            rows = manifest and _complete_rows(manifest, out / folder, combination, path, folder)
            if rows:
                job.done_rows.extend(rows)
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
            _make_staging(staging)
            manifest = _load_manifest(folder)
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
            # The last task out takes the staging folder with it, so that a
            # task that outlives its batch (a lost scheduler) leaves nothing.
            with _quietly():
                os.rmdir(staging.parent)


def _make_staging(staging: Path) -> None:
    # Another task may take the empty parent away between the two mkdirs.
    for attempt in range(10):
        try:
            staging.parent.mkdir(exist_ok=True)
            staging.mkdir()
            return
        except FileNotFoundError:
            if attempt == 9:
                raise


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
            writer = csv.DictWriter(handle, fieldnames=SUMMARY_COLUMNS, lineterminator="\n",
                                    extrasaction="ignore")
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
    # Dask's logging configuration gives some of its loggers levels of
    # their own (distributed.client: warning), which the parent's would not
    # override; asyncio's reports the tasks a lost connection cancels.
    names = [name for name in logging.root.manager.loggerDict
             if name.split(".")[0] in ("distributed", "tornado")]
    for name in ["distributed", "tornado", "asyncio", *names]:
        logging.getLogger(name).setLevel(level)


# Signals the batch ends by, after closing its cluster and removing its
# scratch: SIGINT as Ctrl-C always did, SIGTERM and SIGHUP as a service
# manager or a closed terminal send them.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class _EndedBySignal(KeyboardInterrupt):
    """Raised on the main thread by SIGTERM or SIGHUP, so that every
    `finally` on the way out runs as for Ctrl-C."""

    def __init__(self, signal_number: int):
        super().__init__(signal_number)
        self.signal_number = signal_number


def _raise_ending_signal(signal_number, frame):
    raise _EndedBySignal(signal_number)


class SchedulerLost(Exception):
    """The scheduler went away while files were still under way."""


SCHEDULER_LOST = "the scheduler was lost"


def _local_cluster(workers: int, scratch: str, heartbeat_timeout: float):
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


class _Heartbeat:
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


def _not_a_regular_file(job: FileJob) -> str | None:
    """Why a task cannot read the input at once (an empty path, a named
    pipe a worker would wait on for ever, a device, a socket, a folder), or
    None for a regular file or one that is missing (the task says so)."""
    if job.input == "":
        return "the input path is empty"
    try:
        mode = os.stat(job.path).st_mode
    except OSError:
        return None
    # A folder is left to the library, which refuses it as every program
    # does; these would hold a worker or are no file at all.
    kinds = [(stat.S_ISFIFO, "a named pipe"),
             (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISSOCK, "a socket")]
    for test, kind in kinds:
        if test(mode):
            return f"{job.input}: is {kind}, not a regular file"
    return None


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
    staging = settings.out.absolute() / STAGING_NAME
    # What an earlier batch left there (killed, or its tasks outlived it) is
    # of no use: one batch at a time writes into a folder.
    shutil.rmtree(staging, ignore_errors=True)
    warnings: list[str] = []
    jobs = plan(settings, version, warnings)
    for line in warnings:
        print(line, file=err)
    results: dict[int, FileResult] = {}
    for job in jobs:
        if job.combinations and (message := _not_a_regular_file(job)) is not None:
            results[id(job)] = FileResult([_error_row(job, message)], error=message)
    pending = [job for job in jobs if job.combinations and id(job) not in results]
    bar = ProgressBar(err, total=len(jobs), already_done=sum(not job.combinations for job in jobs),
                      enabled=err.isatty())
    for _ in results:
        bar.file_done(True)
    interrupted: KeyboardInterrupt | None = None
    lost = False
    try:
        if pending:
            _run_jobs(settings, pending, results, bar, staging)
    except SchedulerLost:
        lost = True
    except KeyboardInterrupt as stop:
        interrupted = stop
    finally:
        bar.close()
        # Every task has ended (or its worker is gone): what a task left
        # half-staged is of no use to anyone.
        shutil.rmtree(staging, ignore_errors=True)

    if interrupted is not None:
        # Tasks under way may have finished after the interruption: count
        # what is on disk, as the next run will.
        done = sum(not job.combinations for job in plan(settings, version))
        print(f"{PROGRAM}: interrupted with {done} of {len(jobs)} files done; run the same "
              "command again to continue", file=err)
        if isinstance(interrupted, _EndedBySignal):
            raise interrupted  # main ends the process by the same signal
        return 130
    if lost:
        print(f"{PROGRAM}: {SCHEDULER_LOST}; run the same command again, with a scheduler, "
              "to finish the rest", file=err)
        # The workers may have finished files whose results never came
        # back: what is on disk counts, as for the next run.
        on_disk = plan(settings, version)
        for job, now in zip(jobs, on_disk):
            if job in pending and id(job) not in results:
                job.done_rows = now.done_rows
                if now.combinations:
                    results[id(job)] = FileResult(
                        [_error_row(job, SCHEDULER_LOST, now.combinations[0])
                         if now.done_rows else _error_row(job, SCHEDULER_LOST)],
                        error=SCHEDULER_LOST)

    rows, failed = [], 0
    for job in jobs:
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
    _batch_index.write_pages(settings.out, jobs, rows, settings.num_imfs,
                             [threshold_text(t) for t in settings.thresholds], err, PROGRAM)
    skipped = sum(not job.combinations for job in jobs)
    text = f"{PROGRAM}: {len(jobs)} files: {len(jobs) - failed} succeeded, {failed} failed"
    if skipped:
        text += f" ({skipped} already complete)"
    print(f"{text}; summary in {summary}", file=err)
    return 1 if failed else 0


def _in_grid_order(rows: list[dict], combinations: list[Combination]) -> list[dict]:
    order = {c.key: i for i, c in enumerate(combinations)}

    def position(row):
        # Text alone, nothing parsed: no row can make the sort fail.
        key = f"k{row.get('num_imf', '')}_t{row.get('threshold', '')}"
        channel = row.get("channel")
        return (order.get(key, len(order)), channel if _is_int(channel) else 0)

    return sorted(rows, key=position)


def _run_jobs(settings: Settings, pending: list[FileJob], results: dict[int, FileResult],
              bar: ProgressBar, staging: Path) -> None:
    from distributed import Client, as_completed
    from distributed.scheduler import KilledWorker

    # The batch's own lines say what failed and why; Dask's log lines (a
    # worker lost and its task run again, a lost scheduler's tracebacks)
    # would only repeat it.
    _quiet_dask_logs(logging.CRITICAL)
    cluster = None
    heartbeat = None
    try:
        if settings.scheduler is None:
            # The workers' own files (locks, spilled data) under the output
            # folder's staging folder, which every batch removes: not in the
            # system's temporary folder, where a killed batch would leave them.
            scratch = staging / f"dask.{os.getpid()}"
            scratch.mkdir(parents=True, exist_ok=True)
            cluster = _local_cluster(min(settings.workers, len(pending)), str(scratch),
                                     settings.heartbeat_timeout)
            client = Client(cluster)
        else:
            # Dask's connect timeout (distributed.comm.timeouts.connect) applies.
            client = Client(settings.scheduler)
        with client:
            heartbeat = _Heartbeat(client, settings.heartbeat_timeout)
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
                    if future.cancelled() or future.status == "cancelled":
                        # Cancelled by no one here: the client lost its scheduler.
                        raise SchedulerLost()
                    try:
                        result = future.result()
                    except KilledWorker:
                        message = ("its worker died each time it ran it (killed, stopped, or "
                                   "out of memory)")
                        result = FileResult([_error_row(job, message)], error=message)
                    except Exception as error:  # raised in the task: reported, not fatal
                        if client.status not in ("running", "newly-created"):
                            raise SchedulerLost() from None
                        message = _one_line(error)
                        result = FileResult([_error_row(job, message)], error=message)
                    results[id(job)] = result
                    bar.file_done(result.error is not None)
            except BaseException:
                with _quietly_all():
                    client.cancel(list(futures))
                raise
            finally:
                heartbeat.close()
    finally:
        if cluster is not None:
            _close_cluster(cluster)


def _close_cluster(cluster) -> None:
    """Closes the local cluster; a worker that cannot close (stopped, or it
    never joined) is killed rather than left behind."""
    pids = []
    for nanny in list(getattr(cluster, "workers", {}).values()):
        process = getattr(getattr(nanny, "process", None), "process", None)
        pid = getattr(process, "pid", None)
        if pid:
            pids.append(pid)
    with _quietly_all():
        cluster.close()
    for pid in pids:
        with _quietly_all():
            # Still this process's child: a worker the close could not end.
            stat_fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            if int(stat_fields[1]) == os.getpid():
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)


class _quietly_all:
    """Whatever a client that lost its scheduler raises while closing."""

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, Exception)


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
    except OSError as error:
        # The scheduler cannot be reached, the cluster cannot start.
        print(f"{PROGRAM}: {_one_line(error)}", file=sys.stderr)
        return 1
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


if __name__ == "__main__":
    sys.exit(main())
