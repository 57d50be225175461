"""The plan of a batch: each input's folder, and what is left to do."""

from __future__ import annotations

import hashlib
import os
import stat
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

from .command_line import PROGRAM, Settings
from .grid import Combination
from .manifest import MANIFEST_NAME, complete_rows, manifest_matches, read_manifest
from .paths import input_key, input_path
from .summary import SUMMARY_NAME


def folder_names(inputs: Sequence[str], out: Path) -> list[str]:
    """The folder under `out` that each input's outputs go to.

    The file name without its last extension, unless two inputs share it,
    it would be hidden or clash with summary.csv, or an earlier batch put
    another input there: then a short hash of the absolute path follows it
    (as it does where an earlier batch of more inputs put this one). The
    same command gives the same names every time.
    """
    stems = [Path(p).name.rsplit(".", 1)[0] if "." in Path(p).name[1:] else Path(p).name
             for p in inputs]
    counts: dict[str, int] = {}
    for stem in stems:
        counts[stem] = counts.get(stem, 0) + 1
    names = []
    for path, stem in zip(inputs, stems):
        absolute = input_path(path)
        digest = hashlib.sha256(absolute.encode("utf-8", "surrogateescape")).hexdigest()
        hashed = f"{_shortened(stem.lstrip('.') or 'input')}-{digest[:8]}"
        plain = (counts[stem] == 1 and stem and not stem.startswith(".")
                 and stem != SUMMARY_NAME and _folder_free_for(out / stem, absolute)
                 and not _folder_holds(out / hashed, absolute))
        names.append(stem if plain else hashed)
    return names


def _folder_free_for(folder: Path, absolute_input: str) -> bool:
    manifest, _ = read_manifest(folder)
    return manifest is None or manifest["input"] == absolute_input


def _folder_holds(folder: Path, absolute_input: str) -> bool:
    if not os.path.isdir(folder):
        return False
    manifest, _ = read_manifest(folder)
    return manifest is not None and manifest["input"] == absolute_input


# A folder's name is at most 255 bytes: a stem is cut to leave room for the
# hash, whatever the input's name.
_MOST_STEM_BYTES = 255 - 9


def _shortened(stem: str) -> str:
    encoded = os.fsencode(stem)
    return stem if len(encoded) <= _MOST_STEM_BYTES else os.fsdecode(encoded[:_MOST_STEM_BYTES])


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
    # This batch's staging folder under out, made by the batch before any
    # task runs and removed before it returns: a task writes nothing into
    # out once it is gone.
    staging: str = ""
    # Whether the batch saw the input: a worker that does not lacks it on
    # its own host.
    input_seen: bool = False
    # The processors of a local cluster, one for each worker, or none.
    cpus: list[int] = field(default_factory=list)
    # The options of the batch's sweep (Settings.method).
    method: dict = field(default_factory=dict)


def plan(settings: Settings, version: str,
         warnings: list[str] | None = None) -> list[FileJob]:
    """Every input's job, with what an earlier batch completed; a manifest
    that cannot be trusted adds one line to `warnings` and its file is
    redone."""
    out = settings.out.absolute()
    jobs = []
    for path, folder in zip(settings.inputs, folder_names(settings.inputs, out)):
        absolute = input_path(path)
        job = FileJob(input=path, path=absolute, out=str(out), folder=folder,
                      combinations=[], version=version, method=dict(settings.method))
        manifest = None
        if not settings.force:
            manifest, problem = read_manifest(out / folder)
            if problem and warnings is not None:
                warnings.append(f"{PROGRAM}: {settings.out / folder / MANIFEST_NAME}: {problem}; "
                                f"{path} is redone")
        if manifest is not None and not manifest_matches(manifest, absolute, version):
            manifest = None
        for combination in settings.combinations:
            rows = manifest and complete_rows(manifest, out / folder, combination, path, folder)
            if rows:
                job.done_rows.extend(rows)
            else:
                job.combinations.append(combination)
        jobs.append(job)
    return jobs


def inputs_the_batch_writes(jobs: list[FileJob], out: Path,
                            combinations: list[Combination]) -> dict[int, str]:
    """The inputs (by id(job)) that are files this batch writes (its summary,
    a manifest, an output), each with that file's name under `out`: it
    would replace them while reading them."""
    written: dict[tuple[int, int], str] = {}

    def add(relative: str) -> None:
        try:
            status = os.stat(out / relative)
        except (OSError, ValueError):
            return
        written[(status.st_dev, status.st_ino)] = relative

    add(SUMMARY_NAME)
    for job in jobs:
        add(f"{job.folder}/{MANIFEST_NAME}")
        for combination in combinations:
            add(f"{job.folder}/{combination.file_name(job.path)}")
    found = {}
    for job in jobs:
        key = input_key(job.path)
        if key[0] == "inode" and key[1:] in written:
            found[id(job)] = written[key[1:]]
    return found


def not_a_regular_file(job: FileJob) -> str | None:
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
