"""The text of a fault: one line, as the programs say it; and its kind, as
the summary names it."""

from __future__ import annotations

import os

from .._errors import Error

# The kinds of the batch's own faults, beside the library's (vardel.Error's
# kind, vardel.ERROR_KINDS), as the summary's kind column names them.
WORKER_DIED_KIND = "worker_died"  # the task's workers died each time it ran
NO_WORKER_KIND = "no_worker"  # no worker that can run the task is left
SCHEDULER_LOST_KIND = "scheduler_lost"  # the scheduler went with the file unfinished
OUTPUT_ELSEWHERE_KIND = "output_elsewhere"  # written into another host's folder
UNEXPECTED_KIND = "unexpected"  # any other exception (a fault of the batch itself)


def reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return one_line(error)


def kind_of(error: BaseException) -> str:
    """The summary's kind of an exception a task or the batch met: a
    vardel.Error's own; the library's kind of the built-in class otherwise
    (the system's file errors are the batch's own writing), else
    UNEXPECTED_KIND."""
    if isinstance(error, Error):
        return error.kind
    if isinstance(error, MemoryError):
        return "out_of_memory"
    if isinstance(error, OSError):
        return "cannot_write"
    return UNEXPECTED_KIND


def names_its_file(error: BaseException) -> bool:
    """Whether one_line(error) names the file at fault: a vardel.Error's
    reason starts with its path when it has one; a system OSError is said
    with its filename."""
    if isinstance(error, Error):
        return bool(getattr(error, "path", ""))
    return isinstance(error, OSError) and error.filename is not None


def one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        # As the programs say it, the path first, rather than "[Errno 2] ...":
        # the library's reason names its path itself, the system's does not.
        text = " ".join(error.strerror.split())
        return text if isinstance(error, Error) else f"{os.fsdecode(error.filename)}: {text}"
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


class quietly:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, OSError)


class quietly_all:
    """Whatever a client that lost its scheduler raises while closing."""

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, Exception)
