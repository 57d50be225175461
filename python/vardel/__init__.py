"""Vardel from Python: empirical mode decomposition with windowed Hurst selection.

The whole job in one call, bit for bit what the Vardel program writes::

    import vardel
    x, info = vardel.read("speech.wav")                # (frames, channels) float64, StreamInfo
    y, choices = vardel.process(x, num_imf=8, threshold=0.5)
    vardel.write("out.wav", y, info)                   # returns the saturated sample count

Or decompose a channel once, then choose (num_imf, threshold) as often as
wanted, or rebuild it with cut IMFs of your own::

    d = vardel.decompose(x[:, 0], num_imf=10)    # d.imfs (10, n), d.residue, d.iterations
    r = vardel.choose(d, threshold=0.5)          # r.output, r.exponents, r.cut_imf, r.hit
    mine = vardel.rebuild(d, r.cut_imf + 1)      # keep one more IMF in every window

Functions: read, write, write_dump, check_samples, process, decompose, choose, rebuild, higuchi,
hurst_emd, mean_period, window_count, count_saturated, format_of; for a grid: sweep,
parse_num_imf_list, parse_threshold_list, grid_file_name, threshold_text, average_text.
Classes: StreamInfo, Decomposition, Choice (all three pickle), MeanPeriod, SweepRow,
SaturationWarning, ShortFileWarning. Paths may be str, bytes or os.PathLike. The computations
release the GIL, run on OMP_NUM_THREADS threads (or threads=N, capped to the processors
the process may use) and stop at Ctrl-C with KeyboardInterrupt.
"""

from ._api import (
    SaturationWarning,
    ShortFileWarning,
    check_samples,
    choose,
    count_saturated,
    decompose,
    format_of,
    grid_file_name,
    higuchi,
    hurst_emd,
    mean_period,
    process,
    read,
    rebuild,
    sweep,
    window_count,
    write,
    write_dump,
)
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
    parse_num_imf_list,
    parse_threshold_list,
    threshold_text,
)

__all__ = [
    "WINDOW_HOP",
    "WINDOW_LENGTH",
    "Choice",
    "Decomposition",
    "MeanPeriod",
    "SaturationWarning",
    "ShortFileWarning",
    "StreamInfo",
    "SweepRow",
    "__version__",
    "average_text",
    "check_samples",
    "choose",
    "count_saturated",
    "decompose",
    "format_of",
    "grid_file_name",
    "higuchi",
    "hurst_emd",
    "mean_period",
    "parse_num_imf_list",
    "parse_threshold_list",
    "process",
    "read",
    "rebuild",
    "sweep",
    "threshold_text",
    "window_count",
    "write",
    "write_dump",
]
