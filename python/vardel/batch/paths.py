"""Input paths as the kernel resolves them, and the identity of a file."""

from __future__ import annotations

import os


def input_path(path: str) -> str:
    """The absolute path of the file the kernel opens for `path`: its folder
    resolved as the kernel does (`lnk/..` is the folder above the link's
    target, not the current one), its own name kept, since that name says
    how it is read (.wav)."""
    folder, name = os.path.split(path)
    if name in ("", ".", ".."):  # a folder: refused later, by its full path
        return os.path.realpath(path)
    return os.path.join(os.path.realpath(folder or "."), name)


def input_key(path: str):
    """What tells two inputs apart: the device and inode of the file, so
    that two paths to one file (a link, another spelling) are one; the
    resolved path of a file that cannot be looked at."""
    try:
        status = os.stat(path)
        return ("inode", status.st_dev, status.st_ino)
    except (OSError, ValueError):
        return ("path", input_path(path))
