"""summary.csv: one row per file, combination and channel.

Its columns are vardel-sweep's facts of a row under the names a batch
needs, plus what a run of many files on many hosts adds; docs/batch.md,
"Beside vardel-sweep's summary", says how the two layouts match."""

from __future__ import annotations

import csv
import os
from pathlib import Path
from typing import Iterable

from .faults import quietly
from .grid import Combination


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
    "options",
    "warnings",
)
# Why a row failed, as a name a script compares rather than the status's
# words: the library's error kind (vardel.Error.kind, vardel.ERROR_KINDS) or
# the batch's own (faults.py); empty for a row that succeeded. The last
# column, whatever the layout before it.
SUMMARY_COLUMNS += ("kind",)


def is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def write_summary(out: Path, rows: Iterable[dict]) -> Path:
    """Writes summary.csv beside the folders, through a temporary file, so
    it is either the new one or the old one."""
    path = out / SUMMARY_NAME
    temporary = out / f".{SUMMARY_NAME}.{os.getpid()}.tmp"
    try:
        # A name that is not UTF-8 is written as the bytes it is.
        with open(temporary, "w", encoding="utf-8", errors="surrogateescape",
                  newline="") as handle:
            writer = csv.DictWriter(handle, fieldnames=SUMMARY_COLUMNS, lineterminator="\n",
                                    extrasaction="ignore")
            writer.writeheader()
            writer.writerows(rows)
        os.replace(temporary, path)
    except BaseException:
        with quietly():
            os.unlink(temporary)
        raise
    return path


def in_grid_order(rows: list[dict], combinations: list[Combination]) -> list[dict]:
    order = {c.texts: i for i, c in enumerate(combinations)}

    def position(row):
        # Text alone, nothing parsed: no row can make the sort fail.
        key = (str(row.get("num_imf", "")), str(row.get("threshold", "")))
        channel = row.get("channel")
        return (order.get(key, len(order)), channel if is_int(channel) else 0)

    return sorted(rows, key=position)
