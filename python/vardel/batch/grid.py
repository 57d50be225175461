"""The grid of a batch: its (num_imf, threshold) pairs and their texts,
every name and number's text by the library's rules."""

from __future__ import annotations

import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Combination:
    """One (num_imf, threshold) pair of the grid, with the batch's options
    (each (name, value), as the library takes them), their tag in the
    output's name (empty when they are off) and their words."""

    num_imf: int
    threshold: float
    tag: str = ""
    options: str = "none"
    method: tuple = ()

    @property
    def threshold_text(self) -> str:
        return threshold_text(self.threshold)

    @property
    def texts(self) -> tuple[str, str]:
        """num_imf and threshold as the summary writes them."""
        return str(self.num_imf), self.threshold_text

    def file_name(self, input_path: str) -> str:
        """The output's name for this input, as the library names it (and
        vardel-sweep): k8_t0.5.wav, k6_t1e-05.flac."""
        from vardel import _grid

        # As bytes: a path that is not UTF-8 is still the file system's.
        return _grid.grid_file_name(self.num_imf, self.threshold, os.fsencode(input_path),
                                    **dict(self.method))


def threshold_text(value: float) -> str:
    """The shortest text that reads back to the same double, as vardel-sweep
    names its files: 0.5, 1, 1e-05, 100, -0, inf, nan (the library's rule)."""
    from vardel import _grid

    return _grid.threshold_text(value)


def average_text(value: float) -> str:
    """A double as Vardel prints it: six significant digits, NaN as -nan or
    nan by its sign bit (the library's rule)."""
    from vardel import _grid

    return _grid.average_text(value)
