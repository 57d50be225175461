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

Options that change the result, each off by default (off: Vardel's bits):
dither= and seed= (decompose, process), crossfade= and keep_residue= (choose,
rebuild, process); dither_noise is the dither's generator, method_options_tag
and method_options_text name the options as files and summaries do.

Functions: read, write, write_dump, check_samples, process, decompose, choose, rebuild, higuchi,
hurst_emd, mean_period, window_count, count_saturated, format_of, exact_silence,
dither_noise, check_method_options, method_options_tag, method_options_text; for a grid: sweep,
parse_num_imf_list, parse_threshold_list, grid_file_name, threshold_text, average_text.
Classes: StreamInfo, Decomposition, Choice (all three pickle), MeanPeriod, SweepRow,
Silence, SaturationWarning, ShortFileWarning, SilenceWarning. Paths may be str, bytes or
os.PathLike. The computations release the GIL, run on OMP_NUM_THREADS threads (or threads=N,
capped to the processors the process may use) and stop at Ctrl-C with KeyboardInterrupt.
"""

from ._api import (
    SaturationWarning,
    ShortFileWarning,
    SilenceWarning,
    exact_silence,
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
    MAX_CROSSFADE,
    SILENCE_PERCENT,
    SILENCE_RUN,
    Choice,
    Decomposition,
    MeanPeriod,
    Silence,
    StreamInfo,
    SweepRow,
    __version__,
    average_text,
    check_method_options,
    dither_noise,
    method_options_tag,
    method_options_text,
    parse_num_imf_list,
    parse_threshold_list,
    threshold_text,
)

__all__ = [
    "MAX_CROSSFADE",
    "SILENCE_PERCENT",
    "SILENCE_RUN",
    "Silence",
    "SilenceWarning",
    "check_method_options",
    "dither_noise",
    "exact_silence",
    "method_options_tag",
    "method_options_text",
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
