"""The progress bar on a terminal."""

from __future__ import annotations

import shutil
import threading
import time
from typing import TextIO


def _clock(seconds: float) -> str:
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"


class ProgressBar:
    """Files done of total, failures, elapsed and estimated time left, redrawn
    in place on standard error when it is a terminal; silent otherwise."""

    def __init__(self, stream: TextIO, total: int, already_done: int, enabled: bool):
        self._stream = stream
        self._total = total
        self._done = already_done  # files finished, here or by an earlier batch
        self._skipped = already_done
        self._failed = 0
        self._start = time.monotonic()
        self._enabled = enabled
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        if enabled:
            self._draw()
            self._thread = threading.Thread(target=self._tick, daemon=True)
            self._thread.start()

    def file_done(self, failed: bool) -> None:
        with self._lock:
            self._done += 1
            self._failed += failed
        self._draw()

    def say(self, text: str) -> None:
        """One line of its own on the stream, the bar drawn again below it."""
        with self._lock:
            self._stream.write(("\r\x1b[K" if self._enabled else "") + text + "\n")
            self._stream.flush()
        self._draw()

    def line(self, width: int) -> str:
        elapsed = time.monotonic() - self._start
        worked = self._done - self._skipped
        left = self._total - self._done
        if left == 0:
            estimate = "0:00 left"
        elif worked > 0:
            estimate = f"about {_clock(elapsed / worked * left)} left"
        else:
            estimate = "time left unknown"
        text = (f" {self._done}/{self._total} files, {self._failed} failed, "
                f"{_clock(elapsed)} elapsed, {estimate}")
        room = width - len(text) - 3
        if room >= 10:
            bar_width = min(room, 40)
            filled = bar_width * self._done // max(self._total, 1)
            text = "[" + "#" * filled + "." * (bar_width - filled) + "]" + text
        return text[:max(width - 1, 0)]

    def _draw(self) -> None:
        if not self._enabled:
            return
        width = shutil.get_terminal_size((80, 24)).columns
        with self._lock:
            self._stream.write("\r\x1b[K" + self.line(width))
            self._stream.flush()

    def _tick(self) -> None:
        while not self._stop.wait(1.0):
            self._draw()

    def close(self) -> None:
        """Erases the bar, so the lines that follow stand alone."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self._enabled:
            with self._lock:
                self._stream.write("\r\x1b[K")
                self._stream.flush()
            self._enabled = False
