"""The text of a fault: one line, as the programs say it."""

from __future__ import annotations

import os


def reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return one_line(error)


def one_line(error: BaseException) -> str:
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
