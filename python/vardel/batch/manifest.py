"""Each output folder's manifest.json: what an earlier batch completed
there, trusted only when it is exactly what this version writes."""

from __future__ import annotations

import hashlib
import json
import os
import stat
from pathlib import Path

from .faults import reason
from .grid import Combination
from .summary import is_int

MANIFEST_NAME = "manifest.json"
# Bumped whenever the manifest's meaning changes: an older one then counts as
# absent and its combinations are redone.
MANIFEST_FORMAT = 2


def load_manifest(folder: Path) -> dict | None:
    """The folder's manifest when it is one this version wrote, else None."""
    return read_manifest(folder)[0]


# What a manifest holds. Each one carries the digest of the rest as this
# tool wrote it: anything else (an edit by hand, a file from elsewhere, a
# torn write) makes the whole manifest count as absent, without checking
# each figure in it.
_MANIFEST_KEYS = {"format", "input", "vardel", "input_size", "input_mtime_ns", "combinations",
                  "digest"}
_ENTRY_KEYS = {"num_imf", "threshold", "output", "output_size", "output_mtime_ns", "rows"}
# A manifest is a few kilobytes a combination; far beyond that it is not one.
_MANIFEST_MOST_BYTES = 64 << 20


def _digest(manifest: dict) -> str:
    rest = {key: value for key, value in manifest.items() if key != "digest"}
    text = json.dumps(rest, sort_keys=True, separators=(",", ":"), allow_nan=False)
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def sealed(manifest: dict) -> dict:
    """The manifest with the digest of what it holds, as it is written."""
    return {**manifest, "digest": _digest(manifest)}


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
    if not isinstance(manifest, dict):
        return None, f"holds {type(manifest).__name__} where an object was written"
    if is_int(manifest.get("format")) and manifest["format"] != MANIFEST_FORMAT:
        return None, None  # an older or newer layout: redone without a word
    try:
        if manifest.get("digest") != _digest(manifest):
            return None, "is not as vardel-batch wrote it (its digest differs)"
    except (TypeError, ValueError):  # a value JSON cannot write back
        return None, "is not as vardel-batch wrote it"
    # Written by this tool: only its shape is looked at, so that nothing
    # below can fail on a digest made by hand.
    entries = manifest.get("combinations")
    if set(manifest) != _MANIFEST_KEYS or not isinstance(entries, dict) or not all(
            isinstance(e, dict) and set(e) == _ENTRY_KEYS and isinstance(e["rows"], list)
            for e in entries.values()):
        return None, "does not hold what vardel-batch writes"
    return manifest, None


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
    is taken from them; the measured figures from the manifest."""
    # The file's name as the sweep gave it: its extension follows what the
    # input holds (FLAC content in "take" gives k8_t0.5.flac), which the path
    # alone does not tell.
    stem = f"k{combination.num_imf}_t{combination.threshold_text}{combination.tag}."
    entry = next((e for name, e in manifest["combinations"].items()
                  if name.startswith(stem) and "." not in name[len(stem):]
                  and e["output"] == name), None)
    if entry is None:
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
                 status="ok", options=combination.options) for row in entry["rows"]]


def write_json(path: Path, value) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=1, allow_nan=False)
        handle.write("\n")
        handle.flush()
        os.fsync(handle.fileno())
