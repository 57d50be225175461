"""The documentation of the classes the compiled core makes (StreamInfo,
Decomposition, Choice, MeanPeriod, SweepRow, Silence), given to them here so
that the package's user documentation is all in its Python files."""

from . import _core

_core.StreamInfo.__doc__ = """\
How a sound file is stored: libsndfile's SF_INFO, field for field.

read() gives the input's; write() makes the output with it, so the output
takes the input's container, encoding, sample rate and channel count. A text
input has the description of a mono 64-bit float WAV at 44100 Hz.

frames, samplerate, channels, format (container and encoding bits),
sections, seekable; container and encoding name the format as libsndfile
does ("WAV", "PCM_16"), container_description and encoding_description in
its words. StreamInfo.double_wav(samplerate=44100, channels=1) is a WAV of
64-bit floats, which keeps every double.
"""

_core.Decomposition.__doc__ = """\
A signal decomposed into IMFs by decompose(); its arrays are read-only views
that keep the decomposition alive.

imfs        (num_imf, samples) float64, row 0 the first (fastest) IMF
residue     (samples,) the signal minus every row, in row order
iterations  (num_imf,) int32, sifting iterations of each row (0: not sifted)
input       (samples,) the decomposed signal
num_imf, samples  the table's size
diagnostics the spline's diagnostic lines (Vardel prints them)
on_file     whether imfs is a read-only memory map of a scratch file (a table
            beyond the memory the process can count on; VARDEL_SCRATCH)
"""

_core.Choice.__doc__ = """\
What choose() decided and rebuilt, as Vardel does with the same num_IMF and
Hurst_threshold.

output           (samples,) float64, the rebuilt signal (what Vardel writes)
exponents        (windows, max(0, num_imf - 3)) float64, every window's Hurst
                 exponent of IMFs 4 .. num_imf, NaN kept
cut_imf          (windows,) int32, the IMF number cut in each window
hit              (windows,) bool, whether an exponent exceeded the threshold
windows, hits    counts
average_cut_imf  mean cut IMF over the hit windows (NaN without any), what
                 Vardel prints as "Valor medio da primeira IMF extraida"
nan_warnings     how many NaN exponents Vardel would warn about
removed          (samples,) what the rebuild took out: the input minus output
window_starts    (windows,) int64, the first sample of each window
all_exponents    (windows, num_imf) every window's exponent of every IMF
"""

_core.MeanPeriod.__doc__ = """\
How fast one row oscillates, from its zero crossings (mean_period()).

zero_crossings  sign changes, zeros between them passed over
samples         the mean period in samples: twice the span from the first
                crossing to the last over the crossings less one; NaN with
                fewer than two crossings
hertz           samplerate / samples; NaN without a sample rate
"""

_core.SweepRow.__doc__ = """\
One combination of a sweep on one channel, as a summary shows it.

num_imf, threshold  the combination
channel             counted from 1
samples, windows, hits, average_cut_imf
saturated           samples the output's encoding saturates
iterations          sifting iterations of the rows used
seconds             the channel's decomposition and this choice, wall clock
file                the output's name: kK_tT, the options' tag, the extension
"""

_core.Silence.__doc__ = """\
Exact digital silence in one channel (exact_silence()): samples in runs of
SILENCE_RUN or more exact zeros.

channel   from 1
samples   the channel's samples
silent    samples in runs of SILENCE_RUN or more exact zeros
runs      how many such runs
longest   the longest run of exact zeros
percent   silent as a percentage of samples
warn      at least SILENCE_PERCENT % of the samples are silent so
"""
