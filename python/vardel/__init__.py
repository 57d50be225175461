"""Vardel from Python: empirical mode decomposition with windowed Hurst selection.

Decompose a signal once, then choose (num_imf, threshold) as often as wanted;
every choice is bit for bit what the Vardel program writes with those
arguments::

    import vardel
    x, info = vardel.read("speech.wav")          # (frames, channels) float64, StreamInfo
    d = vardel.decompose(x[:, 0], num_imf=10)    # d.imfs (10, n), d.residue, d.iterations
    r = vardel.choose(d, threshold=0.5)          # r.output, r.exponents, r.cut_imf, r.hit
    r8 = vardel.choose(d, threshold=0.7, num_imf=8)
    vardel.write("out.wav", r.output, info)      # returns the saturated sample count

Functions: read, write, write_dump, decompose, choose, higuchi, hurst_emd, mean_period,
window_count, count_saturated; for a grid: sweep, parse_num_imf_list, parse_threshold_list,
grid_file_name, threshold_text, average_text.
Classes: StreamInfo, Decomposition, Choice, MeanPeriod, SweepRow. The computations release the GIL,
run on OMP_NUM_THREADS threads (or threads=N) and stop at Ctrl-C with
KeyboardInterrupt.
"""

from ._core import (
    WINDOW_HOP,
    WINDOW_LENGTH,
    Choice,
    Decomposition,
    MeanPeriod,
    StreamInfo,
    SweepRow,
    __version__,
    average_text,
    choose,
    count_saturated,
    decompose,
    grid_file_name,
    higuchi,
    hurst_emd,
    mean_period,
    parse_num_imf_list,
    parse_threshold_list,
    read,
    sweep,
    threshold_text,
    window_count,
    write,
    write_dump,
)

__all__ = [
    "WINDOW_HOP",
    "WINDOW_LENGTH",
    "Choice",
    "Decomposition",
    "MeanPeriod",
    "StreamInfo",
    "SweepRow",
    "__version__",
    "average_text",
    "choose",
    "count_saturated",
    "decompose",
    "grid_file_name",
    "higuchi",
    "hurst_emd",
    "mean_period",
    "parse_num_imf_list",
    "parse_threshold_list",
    "read",
    "sweep",
    "threshold_text",
    "window_count",
    "write",
    "write_dump",
]
