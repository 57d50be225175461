"""vardel-batch's listening pages: each input's folder gets the grid page
vardel-sweep writes (``index.html`` with ``page.js`` and ``page.css``), and
the output folder an ``index.html`` that links them all, with each file's
figures per combination.

A file's page is written once every combination of the grid is complete for
it; its sounds are the input's listening copy, each combination's part taken
out (the input minus the output file) and, where the output's own format is
not one browsers play, a copy of the output, all WAVs of 32-bit floats.
Every file is written under a hidden temporary name and renamed into place,
so a page is never seen half-written.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import Iterable, Mapping, Sequence, TextIO

PAGE = "index.html"
ENVELOPE_COLUMNS = 1200  # as vardel-sweep's page draws the input
INPUT_COPY = "listen_input.wav"


def _shown(text: str) -> str:
    """A name as a page shows it: bytes of a file name that are not UTF-8
    (os.fsdecode's surrogates) as U+FFFD."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _page_data_text(data: dict) -> str:
    """The page's data as JSON text that can sit in a <script> element."""
    text = json.dumps(data, ensure_ascii=True, allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _finite(value):
    return value if value is not None and math.isfinite(value) else None


def _replace_text(path: Path, text: str) -> None:
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _replace_sound(path: Path, samples, samplerate: int) -> None:
    import vardel

    # The extension stays last: the library checks it against the format.
    temporary = path.with_name(f".{os.getpid()}.tmp.{path.name}")
    try:
        vardel.write(temporary, samples, samplerate=samplerate, format="WAV", encoding="FLOAT")
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _write_assets(folder: Path) -> None:
    import vardel

    for name, text in vardel._core.page_assets().items():
        _replace_text(folder / name, text)


def _envelope(channel) -> dict:
    """Each of ENVELOPE_COLUMNS columns' lowest and highest sample."""
    import numpy as np

    n = channel.size
    low, high = [], []
    for c in range(ENVELOPE_COLUMNS):
        first, last = c * n // ENVELOPE_COLUMNS, (c + 1) * n // ENVELOPE_COLUMNS
        if first == last and n:  # fewer samples than columns, as vardel-sweep's page
            first = min(first, n - 1)
            last = first + 1
        part = channel[first:last]
        part = part[~np.isnan(part)]
        low.append(float(part.min()) if part.size else 0.0)
        high.append(float(part.max()) if part.size else 0.0)
    return {"low": [float(f"{v:.4g}") for v in low], "high": [float(f"{v:.4g}") for v in high]}


def energy_share_below(signal, samplerate: float) -> float:
    """The share of `signal`'s energy below 100 Hz, as vardel-sweep's page
    computes it (the library's one rule)."""
    import vardel

    return vardel._core.energy_share_below(signal, samplerate)


def _plays_in_browsers(info) -> bool:
    return info.container == "WAV" and info.encoding in ("PCM_16", "FLOAT")


def option_entries(method: Mapping) -> list[list[str]]:
    """The batch's options that change a result (Settings.method) as a page
    lists them under Options, in the entries and words vardel-sweep's page
    gives them (the library's one rule)."""
    import vardel

    return [list(entry) for entry in vardel._core.page_option_entries(**method)]


def write_file_page(folder: Path, input_path: str, shown_input: str, num_imfs: Sequence[int],
                    thresholds: Sequence[str], method: Mapping, rows: Sequence[dict]) -> None:
    """Writes one input's grid page into `folder`, from its outputs there
    and its summary rows (all "ok"), made with the options `method`."""
    import numpy as np

    import vardel

    x, info = vardel.read(input_path)
    channels = x.shape[1]
    by_key: dict[str, list[dict]] = {}
    for row in rows:
        by_key.setdefault(f"k{row['num_imf']}_t{row['threshold']}", []).append(row)
    cells = []
    warnings = []
    for k in num_imfs:
        for t in thresholds:
            key = f"k{k}_t{t}"
            cell_rows = sorted(by_key[key], key=lambda r: int(r["channel"]))
            output_name = Path(cell_rows[0]["output"]).name
            y, output_info = vardel.read(folder / output_name)
            taken_out = x - y
            taken_name = f"listen_{key}_taken_out.wav"
            _replace_sound(folder / taken_name, taken_out, info.samplerate)
            if not _plays_in_browsers(output_info):
                played = f"listen_{key}_output.wav"
                _replace_sound(folder / played, y, info.samplerate)
            else:
                played = output_name
            energies = (taken_out ** 2).sum(axis=0)
            shares = [energy_share_below(taken_out[:, c], info.samplerate)
                      for c in range(channels)]
            weighted = sum(s * e for s, e in zip(shares, energies) if not math.isnan(s))
            saturated = sum(int(r["saturated"]) for r in cell_rows)
            if saturated:
                warnings.append(f"{key}: {saturated} samples of the output were saturated at "
                                "full scale")
            cells.append({
                "num_imf": int(k), "threshold": t, "key": key, "output": played,
                "taken_out": taken_name,
                "rms": _finite(float(np.sqrt(np.mean(taken_out ** 2)))) if taken_out.size else 0,
                "below_100_hz": _finite(weighted / energies.sum()) if energies.sum() > 0 else None,
                "saturated": saturated,
                "average_cut_imf": [str(r["average_cut_imf"]) for r in cell_rows],
            })
    _replace_sound(folder / INPUT_COPY, x, info.samplerate)
    sound = ".wav" in input_path
    title = (f"vardel-batch: {Path(shown_input).name}, num_IMF {','.join(map(str, num_imfs))} "
             f"\u00d7 Hurst_threshold {','.join(thresholds)}")
    data = {
        "kind": "sweep",
        "title": title,
        "settings": [
            ["Input", shown_input],
            ["Read as", f"{info.container_description}, {info.encoding_description}"
             if sound else "text numbers"],
            ["Channels", str(channels)],
            ["Sample rate", f"{info.samplerate} Hz" if sound
             else f"none (text); played at {info.samplerate} Hz"],
            ["num_IMF", ",".join(map(str, num_imfs))],
            ["Hurst_threshold", ",".join(thresholds)],
        ],
        "options": option_entries(method),
        "warnings": warnings,
        "time_in_seconds": sound,
        "samplerate": info.samplerate,
        "frames": int(x.shape[0]),
        "channels": channels,
        "input": {"id": "input", "file": INPUT_COPY, "envelope": _envelope(x[:, 0])},
        "num_imfs": [int(k) for k in num_imfs],
        "thresholds": list(thresholds),
        "cells": cells,
        "back": "../" + PAGE,
    }
    _write_assets(folder)
    _replace_text(folder / PAGE, vardel._core.page_html(_shown(title), _page_data_text(data)))


def write_pages(out: Path, jobs: Iterable, rows: Sequence[dict], num_imfs: Sequence[int],
                thresholds: Sequence[str], method: Mapping, err: TextIO,
                program: str = "vardel-batch") -> None:
    """Each complete input's page in its folder, then the batch's index page
    in `out` linking them, each listing the options `method` the outputs
    were made with. A page that cannot be written is named on `err` and left
    out; the outputs and the summary stay as they are."""
    import vardel

    files = []
    for job in jobs:
        mine = [row for row in rows if row.get("input") == job.input]
        complete = bool(mine) and all(row.get("status") == "ok" for row in mine) and len(
            {(row["num_imf"], row["threshold"]) for row in mine}) == len(num_imfs) * len(
            thresholds)
        entry = {"input": job.input, "folder": job.folder, "page": None,
                 "status": next((row["status"] for row in mine if row.get("status") != "ok"),
                                "ok" if mine else "no result"),
                 "cells": [{"key": f"k{row['num_imf']}_t{row['threshold']}",
                            "channel": row.get("channel"),
                            "average_cut_imf": str(row.get("average_cut_imf", "")),
                            "saturated": row.get("saturated")}
                           for row in mine if row.get("status") == "ok"]}
        if complete:
            try:
                write_file_page(Path(job.out) / job.folder, job.path, job.input, num_imfs,
                                thresholds, method, mine)
                entry["page"] = f"{job.folder}/{PAGE}"
            except (OSError, ValueError, KeyError, MemoryError, TypeError) as error:
                print(f"{program}: {Path(job.out) / job.folder / PAGE}: cannot write the page: "
                      f"{error}", file=err)
        files.append(entry)
    title = f"vardel-batch: {len(files)} files, num_IMF {','.join(map(str, num_imfs))} " \
            f"\u00d7 Hurst_threshold {','.join(thresholds)}"
    data = {
        "kind": "batch",
        "title": title,
        "settings": [["Output folder", str(out)], ["Files", str(len(files))],
                     ["num_IMF", ",".join(map(str, num_imfs))],
                     ["Hurst_threshold", ",".join(thresholds)]],
        "options": option_entries(method),
        "warnings": [f"{f['input']}: {f['status']}" for f in files if f["status"] != "ok"],
        "keys": [f"k{k}_t{t}" for k in num_imfs for t in thresholds],
        "files": files,
    }
    try:
        _write_assets(out)
        _replace_text(out / PAGE, vardel._core.page_html(_shown(title), _page_data_text(data)))
    except OSError as error:
        print(f"{program}: {out / PAGE}: cannot write the index page: {error}", file=err)
