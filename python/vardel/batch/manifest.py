"""Each output folder's manifest.json: what an earlier batch completed
there, trusted only when it is exactly what this version writes."""

from __future__ import annotations

import json
import os
import stat
from pathlib import Path

from .faults import reason
from .grid import Combination
from .summary import SUMMARY_COLUMNS, is_int

MANIFEST_NAME = "manifest.json"
# Bumped whenever the manifest's meaning changes: an older one then counts as
# absent and its combinations are redone.
MANIFEST_FORMAT = 2


def load_manifest(folder: Path) -> dict | None:
    """The folder's manifest when it is one this version wrote, else None."""
    return read_manifest(folder)[0]


# What a manifest holds, key by key: anything else in it (an edit by hand, a
# file from elsewhere) makes the whole manifest count as absent.
_MANIFEST_KEYS = {"format", "input", "vardel", "input_size", "input_mtime_ns", "combinations"}
_ENTRY_KEYS = {"num_imf", "threshold", "output", "output_size", "output_mtime_ns", "rows"}
_ROW_KEYS = set(SUMMARY_COLUMNS) - {"input"}
# A manifest is a few kilobytes a combination; far beyond that it is not one.
_MANIFEST_MOST_BYTES = 64 << 20


def read_manifest(folder: Path) -> tuple[dict | None, str | None]:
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
        return None, f"cannot be read: {reason(error)}"
    if len(data) > _MANIFEST_MOST_BYTES:
        return None, "is far larger than a manifest"
    try:
        manifest = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:  # JSON nested too deep for the parser
        return None, f"is not JSON ({type(error).__name__})"
    if isinstance(manifest, dict) and is_int(manifest.get("format")) and (
            manifest["format"] != MANIFEST_FORMAT):
        return None, None  # an older or newer layout: redone without a word
    problem = _manifest_problem(manifest, folder.name)
    return (None, problem) if problem else (manifest, None)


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
        if not is_int(manifest[key]) or manifest[key] < 0:
            return f"{key} is not a count"
    if not isinstance(manifest["combinations"], dict):
        return "combinations is not an object"
    for key, entry in manifest["combinations"].items():
        problem = _entry_problem(key, entry, folder, manifest["input"])
        if problem:
            return f"combination {key!r}: {problem}"
    return None


def _keys_problem(what: str, value: dict, expected: set) -> str:
    missing = sorted(expected - set(value))
    extra = sorted(str(k) for k in set(value) - expected)
    return f"{what} " + "; ".join(
        ([f"lacks {', '.join(missing)}"] if missing else [])
        + ([f"has unknown {', '.join(extra)}"] if extra else []))


def _entry_problem(key: str, entry, folder: str, input_path: str) -> str | None:
    if not isinstance(entry, dict):
        return f"holds {type(entry).__name__} where an object was written"
    if set(entry) != _ENTRY_KEYS:
        return _keys_problem("the entry", entry, _ENTRY_KEYS)
    if not is_int(entry["num_imf"]) or not isinstance(entry["threshold"], str):
        return "num_imf or threshold is not as written"
    # Keyed by the output's name, which the library gives the combination.
    try:
        name = Combination(entry["num_imf"], float(entry["threshold"])).file_name(input_path)
    except (ValueError, OverflowError):
        return "num_imf or threshold is not as written"
    if entry["output"] != name:
        return "output is not this combination's file name"
    if key != name:
        return "its key does not name its num_imf and threshold"
    for name in ("output_size", "output_mtime_ns"):
        if not is_int(entry[name]) or entry[name] < 0:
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
    if not all(is_int(row[c]) and row[c] >= 0 for c in counts):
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


def input_identity(path: str) -> dict | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return {"input_size": status.st_size, "input_mtime_ns": status.st_mtime_ns}


def manifest_matches(manifest: dict, absolute_input: str, version: str) -> bool:
    identity = input_identity(absolute_input)
    return (identity is not None and manifest["input"] == absolute_input
            and manifest["vardel"] == version
            and all(manifest[k] == v for k, v in identity.items()))


def complete_rows(manifest: dict, folder: Path, combination: Combination,
                  job_input: str, folder_name: str) -> list[dict] | None:
    """The summary rows of `combination` when its output is still the file
    the manifest describes. What the summary can take from the output and
    the command (the input, the combination, the file's path, the status)
    is taken from them; the measured figures, checked, from the manifest."""
    name = combination.file_name(manifest["input"])
    entry = manifest["combinations"].get(name)
    if entry is None or entry["output"] != name:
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


def write_json(path: Path, value) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=1, allow_nan=False)
        handle.write("\n")
        handle.flush()
        os.fsync(handle.fileno())
