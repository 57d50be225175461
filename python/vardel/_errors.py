"""vardel.Error and its subclasses: the library's failures as Python
exceptions, each also the built-in class a caller catches, with the kind of
the fault and its facts.

One table, KINDS, says for every kind of the library's errors which class
it raises and which facts it carries; the compiled core hands every failure
to exception() and raises what it returns."""

from __future__ import annotations

import errno as _errno


class Error(Exception):
    """A failure of the library, whichever call reported it.

    kind is the fault's name as a string, spelled as the C++ library's
    vardel::ErrorKind spells it ("cannot_open", "not_a_number", "too_short",
    ...; vardel.ERROR_KINDS lists them). The facts of that kind are
    attributes (path, errno, line, token, count, needed, ...; the table in
    docs/python.md says which kind carries which), and facts names those
    this one carries; str() is the reason in English, as the programs print
    it. Catch the built-in class when the
    kind does not matter: every subclass is also one (OSError, ValueError,
    MemoryError).
    """

    kind: str = ""
    facts: tuple[str, ...] = ()


class FileError(Error, OSError):
    """A file that cannot be read or written (kinds cannot_open,
    cannot_write, file_changed), an OSError with the system's errno
    (EIO when the system gave none), strerror and filename (the path). Its
    class is also the OSError subclass Python picks for the errno:
    FileNotFoundError for ENOENT, PermissionError for EACCES, ..."""


class InputError(Error, ValueError):
    """A value the call cannot take, a ValueError: a text input's token that
    is no number, an infinite or too large sample, a signal too short or too
    long, a list or argument refused (kind invalid_argument), ..."""


class OutOfMemoryError(Error, MemoryError):
    """A computation that does not fit the memory (kind out_of_memory), a
    MemoryError: count, num_imf, needed and available (bytes, NaN when not
    measured), and folder, room, errno when its scratch file failed too."""


# FileError as each OSError subclass Python picks by errno, so that
# `except FileNotFoundError` catches a missing input as open() raises it.
# Each has a name of its own, so that it pickles as itself.
class NotFoundError(FileError, FileNotFoundError):
    """A FileError of ENOENT: also FileNotFoundError."""


class PermissionDeniedError(FileError, PermissionError):
    """A FileError of EACCES or EPERM: also PermissionError."""


class IsAFolderError(FileError, IsADirectoryError):
    """A FileError of EISDIR: also IsADirectoryError."""


class NotAFolderError(FileError, NotADirectoryError):
    """A FileError of ENOTDIR: also NotADirectoryError."""


class ExistsError(FileError, FileExistsError):
    """A FileError of EEXIST: also FileExistsError."""


_FILE_CLASSES = {cls.__bases__[1]: cls
                 for cls in (NotFoundError, PermissionDeniedError, IsAFolderError, NotAFolderError,
                             ExistsError)}

# Every kind of the library's errors: the class it raises, and the facts of
# the error kept as its attributes; a fact marked "?" only when the library
# gave it (not 0, "" or NaN). A kind that changes its facts or its class
# changes its row alone. zero_filled and frames_missing are warnings
# (vardel.ShortFileWarning), raised only if a call ever failed with one;
# cancelled is the signal's own exception (KeyboardInterrupt for Ctrl-C).
KINDS: dict[str, tuple[type[BaseException], tuple[str, ...]]] = {
    "cannot_open": (FileError, ("path", "errno", "detail?")),
    "not_a_number": (InputError, ("path", "line", "token", "sound_format?", "detail?")),
    "too_many_values": (InputError, ("path", "count", "channels", "available")),
    "too_many_frames": (InputError, ("path", "count", "channels")),
    "file_changed": (FileError, ("path",)),
    "file_cut_short": (InputError, ("path", "count", "delivered")),
    "zero_filled": (InputError, ("path", "count", "delivered", "missing")),
    "frames_missing": (InputError, ("path", "count", "delivered")),
    "infinite_sample": (InputError, ("path", "count", "sample", "channel", "negative")),
    "sample_too_large": (InputError, ("path", "count", "sample", "channel", "value", "needed",
                                      "holds_floats")),
    "too_short": (InputError, ("count", "needed")),
    "too_long": (InputError, ("count", "needed")),
    "out_of_memory": (OutOfMemoryError, ("count", "num_imf", "needed", "available", "folder?",
                                         "room?", "errno?", "detail?")),
    "invalid_argument": (InputError, ("detail",)),
    "cannot_write": (FileError, ("path", "errno", "action?", "detail?")),
    "is_the_dump": (InputError, ("path",)),
    "bad_grid_value": (InputError, ("option", "token")),
    "cancelled": (KeyboardInterrupt, ()),
}

ERROR_KINDS = frozenset(KINDS)


def exception(kind: str, message: str, facts: dict) -> BaseException:
    """The exception of a library error of `kind`: its class from KINDS
    (for a FileError, the one of its errno), str() `message`, and the facts
    its row names taken from `facts` (every field of the error)."""
    cls, names = KINDS.get(kind, (InputError, ("detail",)))
    if not issubclass(cls, Error):
        return cls()
    if issubclass(cls, FileError):
        # OSError's own errno, strerror and filename; EIO when the system
        # gave no errno.
        number = facts.get("errno") or _errno.EIO
        cls = _FILE_CLASSES.get(type(OSError(number, "")), FileError)
        error = cls(number, message, facts.get("path", ""))
    else:
        error = cls(message)
    error.kind = kind
    kept = []
    for entry in names:
        name = entry.rstrip("?")
        value = facts.get(name)
        if entry.endswith("?") and not _given(value):
            continue
        kept.append(name)
        # An OSError's errno is its own, EIO when the system gave none.
        if not (name == "errno" and isinstance(error, OSError)):
            setattr(error, name, value)
    error.facts = tuple(kept)
    return error


def _given(value) -> bool:
    return not (value is None or value == 0 or value == "" or value != value)


def invalid(detail: str) -> InputError:
    """An argument refused by the package itself, as the library refuses
    one: kind invalid_argument, its detail the message."""
    error = exception("invalid_argument", detail, {"detail": detail})
    assert isinstance(error, InputError)
    return error
