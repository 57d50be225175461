"""The grid of a batch: its (num_imf, threshold) pairs and their texts,
every name and number's text by the library's rules."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Combination:
    """One (num_imf, threshold) pair of the grid, with the tag of the batch's
    options in its name (empty when they are off) and their words."""

    num_imf: int
    threshold: float
    tag: str = ""
    options: str = "none"

    @property
    def threshold_text(self) -> str:
        return threshold_text(self.threshold)

    @property
    def key(self) -> str:
        return f"k{self.num_imf}_t{self.threshold_text}{self.tag}"


def output_extension(input_path: str) -> str:
    """The extension of an input's outputs, as the library names them: a
    sound input's own (the output keeps its format), else .wav."""
    import vardel

    return vardel.grid_file_name(0, 0.0, input_path)[len("k0_t0"):]


def threshold_text(value: float) -> str:
    """The shortest text that reads back to the same double, as vardel-sweep
    names its files: 0.5, 1, 1e-05, 100, -0, inf, nan (the library's rule)."""
    import vardel

    return vardel.threshold_text(value)


def average_text(value: float) -> str:
    """A double as Vardel prints it: six significant digits, NaN as -nan or
    nan by its sign bit (the library's rule)."""
    import vardel

    return vardel.average_text(value)
