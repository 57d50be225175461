"""The command line of vardel-batch: what a batch runs, and the refusals
of one that cannot start (exit status 2)."""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence, TextIO

from .faults import reason
from .grid import Combination
from .paths import input_key

PROGRAM = "vardel-batch"


class UsageError(Exception):
    """A command line that cannot start a batch (exit status 2)."""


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
    # The options that change the result, as the library takes them: off by
    # default, and then every output is Vardel's, bit for bit.
    method: dict = field(default_factory=lambda: dict(dither=0.0, seed=0, crossfade=0,
                                                      keep_residue=True))

    @property
    def combinations(self) -> list[Combination]:
        import vardel

        tag = vardel.method_options_tag(**self.method)
        words = vardel.method_options_text(**self.method)
        method = tuple(sorted(self.method.items()))
        return [Combination(k, t, tag, words, method) for k in self.num_imfs
                for t in self.thresholds]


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
    from vardel import _grid

    try:
        return _grid.parse_num_imf_list(text)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _threshold_list(text: str) -> list[float]:
    from vardel import _grid

    try:
        return _grid.parse_threshold_list(text)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _rms(text: str) -> float:
    from vardel import _grid

    try:
        (value,) = _grid.parse_threshold_list(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    return value


def _seed(text: str) -> int:
    if not text.isascii() or not text.isdigit() or int(text) >= 2**64:
        raise argparse.ArgumentTypeError(f"{text!r} is not a seed of 0 to 18446744073709551615")
    return int(text)


def _samples(text: str) -> int:
    if not text.isascii() or not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a count of samples")
    return int(text)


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
    if not 0 < value:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    if not value <= _MOST_SECONDS:
        raise argparse.ArgumentTypeError(
            f"{text} is more seconds than {_MOST_SECONDS:g} (a week)")
    return value


# Past this a timeout is no bound at all, and Dask's timers overflow on it.
_MOST_SECONDS = 7 * 24 * 3600


def _scheduler(text: str) -> str:
    # Dask's TCP and TLS addresses; HOST:PORT alone is TCP. Any other
    # (inproc://, which is in-process only, ucx://, a name without a port)
    # would fail deep in Dask with a traceback.
    match = re.fullmatch(r"(?:(tcp|tls)://)?(\[[0-9A-Fa-f:.]+\]|[^\s/:\[\]]+):(\d{1,5})", text)
    if match is None or not 0 < int(match.group(3)) < 65536:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a Dask scheduler's address (tcp://HOST:PORT or tls://HOST:PORT)")
    return text if match.group(1) else f"tcp://{text}"


# Options whose value may start with "-" (-0.5, -inf, -1e-3): argparse would
# take such a value for an option unless it is joined to its option.
_SIGNED_VALUES = ("--threshold",)
_SIGNED_VALUE = re.compile(r"-(\d|\.\d|inf|nan)", re.IGNORECASE)


def _join_signed_values(argv: Sequence[str]) -> list[str]:
    joined, i = [], 0
    while i < len(argv):
        if argv[i] in _SIGNED_VALUES and i + 1 < len(argv) and _SIGNED_VALUE.match(argv[i + 1]):
            joined.append(f"{argv[i]}={argv[i + 1]}")
            i += 2
        else:
            joined.append(argv[i])
            i += 1
    return joined


def vardel_version() -> str:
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
                        help="input files (sound when libsndfile opens them by their content, "
                        "text otherwise)")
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
    parser.add_argument("--scheduler", metavar="ADDRESS", type=_scheduler,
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
    parser.add_argument("--dither", type=_rms, default=0.0, metavar="RMS",
                        help="add white Gaussian noise of this rms to each channel before its "
                        "decomposition (default 0: none); see docs/method.md")
    parser.add_argument("--seed", type=_seed, default=0, metavar="N",
                        help="the dither's seed, 0 to 2^64 - 1 (default 0)")
    parser.add_argument("--crossfade", type=_samples, default=0, metavar="N",
                        help="blend two windows' choices over N samples (0 to 1024) around "
                        "each edge where the cut changes (default 0)")
    parser.add_argument("--drop-residue", action="store_true",
                        help="take the residue out with the cut IMFs")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {vardel_version()}")
    return parser


def parse_arguments(argv: Sequence[str], stdin: TextIO | None = None) -> Settings:
    """Turns the arguments after the program name into settings.

    Raises UsageError for a command line that cannot start a batch; --help
    and --version print and raise SystemExit(0) as argparse does.
    """
    parser = build_parser()
    args = parser.parse_args(_join_signed_values(list(argv)))
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("--workers is for the local cluster; the workers of --scheduler "
                         "are started with 'dask worker'")
    if args.out == "":
        raise UsageError("--out is empty; give a folder ('.' for the current one)")
    method = dict(dither=args.dither, seed=args.seed, crossfade=args.crossfade,
                  keep_residue=not args.drop_residue)
    import vardel

    try:
        vardel.check_method_options(**method)  # the library's one rule
    except ValueError as error:
        raise UsageError(str(error)) from None
    inputs = list(args.files)
    for name in args.list:
        inputs.extend(_read_list(name, stdin if stdin is not None else sys.stdin))
    if not inputs:
        raise UsageError("no input files (give FILES or --list FILES.txt)")
    # The same file twice (by another path, a link) would race for one
    # folder: it runs once.
    inputs = _unique(inputs, input_key)
    return Settings(num_imfs=args.num_imf, thresholds=args.threshold, out=Path(args.out),
                    inputs=inputs, scheduler=args.scheduler,
                    workers=args.workers or _default_workers(), force=args.force,
                    heartbeat_timeout=args.heartbeat_timeout, method=method)


def _read_list(name: str, stdin: TextIO | None) -> list[str]:
    """The names a list holds, as bytes the system takes: a name that is not
    UTF-8 is kept as the file system's own (surrogate escapes)."""
    try:
        if name == "-":
            if stdin is None or stdin.closed:
                raise UsageError("--list -: standard input is closed")
            data = stdin.buffer.read() if hasattr(stdin, "buffer") else stdin.read().encode(
                "utf-8", "surrogateescape")
        else:
            with open(name, "rb") as handle:
                data = handle.read()
    except OSError as error:
        raise UsageError(f"--list {name}: {reason(error)}") from None
    if b"\0" in data:
        line = data[:data.index(b"\0")].count(b"\n") + 1
        raise UsageError(f"--list {name}: line {line} holds a NUL byte, which no file name can")
    text = os.fsdecode(data) if not data.isascii() else data.decode("ascii")
    # Only the line end is taken off, so a name may hold blanks.
    return [line.rstrip("\r") for line in text.split("\n") if line.strip()]
