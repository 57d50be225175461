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

Functions: read, write, check_samples, process, decompose, choose, rebuild, sweep, higuchi,
hurst_emd, mean_period, window_count, exact_silence, dither_noise, check_method_options,
method_options_tag, method_options_text.
Classes: StreamInfo, Decomposition, Choice (all three pickle), MeanPeriod, SweepRow, Silence.
Errors: vardel.Error, with .kind (ERROR_KINDS) and the fault's facts, as FileError (an
OSError: FileNotFoundError, PermissionError, ... by its errno), InputError (a ValueError) and
OutOfMemoryError (a MemoryError); Ctrl-C is KeyboardInterrupt. Warnings: SaturationWarning,
ShortFileWarning, SilenceWarning. Paths may be str, bytes or os.PathLike. The computations
release the GIL, run on OMP_NUM_THREADS threads (or threads=N, capped to the processors the
process may use) and stop at Ctrl-C with KeyboardInterrupt.
"""

from . import _docs  # noqa: F401 (the core's classes get their documentation)
from ._api import (
    SaturationWarning,
    ShortFileWarning,
    SilenceWarning,
    check_method_options,
    check_samples,
    choose,
    decompose,
    dither_noise,
    exact_silence,
    higuchi,
    hurst_emd,
    mean_period,
    method_options_tag,
    method_options_text,
    process,
    read,
    rebuild,
    sweep,
    window_count,
    write,
)
from ._core import (
    MAX_CROSSFADE,
    SILENCE_PERCENT,
    SILENCE_RUN,
    WINDOW_HOP,
    WINDOW_LENGTH,
    Choice,
    Decomposition,
    MeanPeriod,
    Silence,
    StreamInfo,
    SweepRow,
    __version__,
)
from ._errors import ERROR_KINDS, Error, FileError, InputError, OutOfMemoryError

__all__ = [
    "ERROR_KINDS",
    "MAX_CROSSFADE",
    "SILENCE_PERCENT",
    "SILENCE_RUN",
    "WINDOW_HOP",
    "WINDOW_LENGTH",
    "Choice",
    "Decomposition",
    "Error",
    "FileError",
    "InputError",
    "MeanPeriod",
    "OutOfMemoryError",
    "SaturationWarning",
    "ShortFileWarning",
    "Silence",
    "SilenceWarning",
    "StreamInfo",
    "SweepRow",
    "__version__",
    "check_method_options",
    "check_samples",
    "choose",
    "decompose",
    "dither_noise",
    "exact_silence",
    "higuchi",
    "hurst_emd",
    "mean_period",
    "method_options_tag",
    "method_options_text",
    "process",
    "read",
    "rebuild",
    "sweep",
    "window_count",
    "write",
]
