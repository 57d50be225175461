"""One batch at a time in an output folder: a lock held while it runs."""

from __future__ import annotations

import errno
import fcntl
import os
import socket
from pathlib import Path

LOCK_NAME = ".vardel-batch.lock"


class FolderInUse(Exception):
    """Another batch holds the output folder (status 1)."""


class FolderLock:
    """The output folder's lock, taken at once or refused with the other
    batch's host and process. A POSIX record lock, which NFS carries to
    every machine; the file names its holder and goes when the batch ends."""

    def __init__(self, out: Path):
        self._path = out / LOCK_NAME
        for _ in range(20):
            fd = os.open(self._path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                holder = os.pread(fd, 256, 0).decode("utf-8", "replace").strip()
                os.close(fd)
                if error.errno not in (errno.EACCES, errno.EAGAIN):
                    raise
                raise FolderInUse(f"{out}: another batch is writing there "
                                  f"({holder or 'its host and process unknown'}); wait for it "
                                  "to end, or give another --out") from None
            try:
                same = os.stat(self._path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same:  # not a file the batch before this one has just removed
                self._fd = fd
                os.ftruncate(fd, 0)
                os.pwrite(fd, f"host {socket.gethostname()}, process {os.getpid()}\n".encode(), 0)
                return
            os.close(fd)
        raise FolderInUse(f"{out}: the lock {LOCK_NAME} keeps changing; is another batch starting?")

    def release(self) -> None:
        """Removes the lock file, then lets go of it."""
        try:
            os.unlink(self._path)
        except FileNotFoundError:
            pass
        os.close(self._fd)
