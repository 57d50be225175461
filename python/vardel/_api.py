"""The package's functions, with their documentation: each checks its
arguments, names the one at fault and what it takes, turns any path (str,
bytes, os.PathLike) into the compiled core's, and calls it. A value refused
raises vardel.InputError (a ValueError) with kind invalid_argument, as the
library refuses one; a wrong type TypeError."""

from __future__ import annotations

import operator
import os
import warnings

from . import _core
from ._errors import invalid

_INT32 = range(-(2**31), 2**31)


class SaturationWarning(UserWarning):
    """A write saturated samples its integer encoding cannot hold at full scale
    (the message names how many and the file), as Vardel warns on standard
    error."""


class ShortFileWarning(UserWarning):
    """A sound file holds fewer frames than its header announces (the message
    names the file and both counts): a WAV or AIFF cut short is read as the
    frames it holds, a FLAC a little short has the missing samples as 0.0, as
    Vardel reads them, with a warning on standard error."""


class SilenceWarning(UserWarning):
    """At least 5 % of a channel's samples lie in runs of 1024 or more exact
    zeros (vardel.exact_silence): the sifting finds no extrema there, the
    residue holds the signal, and any cut exposes it. A dither (dither=1e-3
    or so) helps; docs/method.md says why and by how much."""


def _type_name(value) -> str:
    return type(value).__name__


def _path(name: str, value) -> bytes:
    """The path as the system takes it: bytes, so that a name that is no
    UTF-8 text reaches the file as it is."""
    try:
        path = os.fspath(value)
    except TypeError:
        raise TypeError(f"{name} must be a str, bytes or os.PathLike path, "
                        f"not {_type_name(value)}") from None
    return os.fsencode(path)


def _integer(name: str, value, *, optional: bool = False):
    if value is None and optional:
        return None
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        wanted = "an integer or None" if optional else "an integer"
        raise TypeError(f"{name} must be {wanted}, not {_type_name(value)}")
    number = operator.index(value)
    if number not in _INT32:
        raise invalid(f"{name} {number} is beyond the 32-bit integers it is counted in")
    return number


def _real(name: str, value) -> float:
    if isinstance(value, (bool, str, bytes)) or not hasattr(type(value), "__float__"):
        raise TypeError(f"{name} must be a real number, not {_type_name(value)}")
    if isinstance(value, complex):
        raise TypeError(f"{name} must be a real number, not complex")
    return float(value)


def _instance(name: str, value, kind):
    if not isinstance(value, kind):
        raise TypeError(f"{name} must be a vardel.{kind.__name__}, not {_type_name(value)}")
    return value


def _text(name: str, value, *, optional: bool = False):
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {_type_name(value)}")
    return value


def _array(name: str, value, *, kinds: str = "iuf", what: str = "real numbers"):
    """value as a numpy array (itself when it is one), or a TypeError naming
    the argument when it holds no numbers of the kinds asked for."""
    import numpy

    if value is None or isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be an array of {what}, not {_type_name(value)}")
    try:
        array = numpy.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be an array of {what}: {error}") from None
    if array.size > 0 and array.dtype.kind not in kinds:
        raise TypeError(f"{name} must hold {what}, not dtype {array.dtype}")
    return array


def _threads(value):
    return _integer("threads", value, optional=True)


def _threshold(value) -> float:
    threshold = _real("threshold", value)
    if threshold != threshold:
        warnings.warn("threshold is NaN: no exponent exceeds it, so every window loses only its "
                      "last IMF, as Vardel computes with it", UserWarning, stacklevel=3)
    return threshold


def _frames(name: str, samples):
    """samples as (frames, channels), or an InputError when its shape looks
    like (channels, frames), as other libraries lay sound out."""
    array = _array(name, samples)
    if array.ndim == 2 and array.shape[0] < 64 and array.shape[1] > array.shape[0]:
        rows, columns = array.shape
        raise invalid(f"{name} of shape {array.shape} look transposed: rows are frames and "
                      f"columns channels, so this is {rows} frames of {columns} channels; "
                      f"pass {name}.T for {columns} frames of {rows} channels")
    return array


_UINT64 = range(0, 2**64)


def _seed(value) -> int:
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"seed must be an integer, not {_type_name(value)}")
    number = operator.index(value)
    if number not in _UINT64:
        raise invalid(f"seed {number} is not within 0 .. 2**64 - 1")
    return number


def _dither(value) -> float:
    return _real("dither", value)


def _crossfade(value) -> int:
    return _integer("crossfade", value)


def _keep_residue(value) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"keep_residue must be True or False, not {_type_name(value)}")
    return value


def _checked(*, dither=0.0, seed=0, crossfade=0, keep_residue=True) -> dict:
    """The options as the core takes them, refused as the library refuses them."""
    options = dict(dither=_dither(dither), seed=_seed(seed), crossfade=_crossfade(crossfade),
                   keep_residue=_keep_residue(keep_residue))
    _core.check_method_options(**options)
    return options


def silence_message(silence, dither: str = "dither=1e-3") -> str:
    """The words of a SilenceWarning for one channel's vardel.Silence, the
    dither advised as the caller writes it (the programs: --dither 0.001)."""
    return (f"channel {silence.channel}: {silence.percent:.1f} % of the samples "
            f"({silence.silent} of {silence.samples}) lie in runs of {_core.SILENCE_RUN} or more "
            "exact zeros; the residue holds the signal there and a cut exposes it: "
            f"{dither} (or so) helps, see docs/method.md")


def _warn_silence(samples, dither, stacklevel=3):
    if dither != 0.0:
        return
    for silence in _core.exact_silence(samples):
        if silence.warn:
            warnings.warn(silence_message(silence), SilenceWarning, stacklevel=stacklevel)


def exact_silence(samples):
    """exact_silence(samples) -> list[Silence]

    Per channel of samples ((frames,) or (frames, channels)), how many lie in
    runs of SILENCE_RUN (1024) or more exact zeros, and whether that is at
    least SILENCE_PERCENT (5) % of them: where every front-end warns that a
    cut will expose the residue there.
    """
    return _core.exact_silence(_array("samples", samples))


def dither_noise(count, seed=0, channel=0, first=0):
    """dither_noise(count, seed=0, channel=0, first=0) -> numpy.ndarray

    The dither's standard normal values of samples first .. first + count - 1
    of channel's stream under seed, as decompose(dither=...) adds them (times
    the rms): the same bits on any machine and thread count.
    """
    return _core.dither_noise(count, seed, channel, first)


def check_method_options(dither=0.0, seed=0, crossfade=0, keep_residue=True):
    """check_method_options(dither=0.0, seed=0, crossfade=0, keep_residue=True) -> None

    vardel.InputError (a ValueError, kind invalid_argument) for a dither that
    is negative or not finite, or a cross-fade outside 0 .. MAX_CROSSFADE
    (1024).
    """
    _core.check_method_options(dither, seed, crossfade, keep_residue)


def method_options_tag(dither=0.0, seed=0, crossfade=0, keep_residue=True):
    """method_options_tag(dither=0.0, seed=0, crossfade=0, keep_residue=True) -> str

    The options as output names carry them after kK_tT
    ("_d0.001s7_x256_nores"); empty when they are off.
    """
    return _core.method_options_tag(dither, seed, crossfade, keep_residue)


def method_options_text(dither=0.0, seed=0, crossfade=0, keep_residue=True):
    """method_options_text(dither=0.0, seed=0, crossfade=0, keep_residue=True) -> str

    The options in words, as summaries show them ("dither 0.001 rms, seed 7;
    cross-fade 256 samples; residue dropped"; "none" when they are off).
    """
    return _core.method_options_text(dither, seed, crossfade, keep_residue)


def read(path):
    """read(path) -> (samples, info)

    Reads a signal: through libsndfile when libsndfile opens the file by its
    content (WAV, FLAC, Ogg, AIFF, ... whatever its name; a pipe or device
    when its path holds ".wav", as for the Vardel program, which reads as
    sound only such paths), else as a text file of numbers. samples is a
    float64 array (frames, channels) under libsndfile's default scaling; info
    the StreamInfo to write it back with.

    A file that cannot be read raises vardel.FileError, an OSError with the
    errno and .filename (FileNotFoundError for a missing one,
    IsADirectoryError for a folder, ...); a text input's token that is no
    number vardel.InputError (a ValueError) with .line and .token. A sound
    file shorter than its header announces gives a vardel.ShortFileWarning
    (a WAV or AIFF cut short: the frames it holds; a FLAC a little short:
    zeros for the rest).
    """
    return _core.read(_path("path", path))


def write(path, samples, info=None, *, samplerate=None, format=None, encoding=None):
    """write(path, samples, info=None, *, samplerate=None, format=None, encoding=None) -> int

    Writes samples ((frames,) for one channel, or (frames, channels)) as
    Vardel writes its output: through a temporary file renamed into place,
    with samples an integer encoding would wrap saturated at its extreme
    codes. The format is info's (a StreamInfo, such as read() gives), or,
    without info, samplerate's with the container `format` and the
    `encoding` named as libsndfile names them ("WAV", "FLAC", ...; "PCM_16",
    "DOUBLE", ...): the container defaults to the one the path's extension
    names, else WAV, and the encoding to the first of DOUBLE, FLOAT, PCM_24
    and PCM_16 the container takes. A path whose extension names another
    container (".flac" for a WAV) is refused with vardel.InputError (a
    ValueError). Samples are taken as they are: integers are not scaled, so
    an int16 array holds values far beyond an integer encoding's full scale
    of 1.0. Returns how many samples were saturated, and then also warns
    with vardel.SaturationWarning naming the count and the file. Raises
    vardel.FileError (an OSError with the system's errno and the path as
    .filename) when the file cannot be written.
    """
    path = _path("path", path)
    by_name = (samplerate, format, encoding) != (None, None, None)
    if info is not None:
        _instance("info", info, _core.StreamInfo)
        if by_name:
            raise TypeError("write() takes either info or samplerate, format and encoding, "
                            "not both")
    else:
        if samplerate is None:
            raise TypeError("write() needs info (a vardel.StreamInfo), or a samplerate with "
                            "an optional format and encoding by name")
        samplerate = _integer("samplerate", samplerate)
        container = _text("format", format, optional=True)
        encoding = _text("encoding", encoding, optional=True)
        if container is None:
            container = _core.container_for_path(path) or "WAV"
        samples = _array("samples", samples)
        channels = samples.shape[1] if samples.ndim == 2 else 1
        info = _core.StreamInfo(samplerate=samplerate, channels=_integer("channels", channels),
                                format=_core.format_of(container, encoding, samplerate,
                                                       channels))
    _core.check_extension(path, info.format)
    saturated = _core.write(path, _array("samples", samples), info)
    if saturated:
        import numpy

        warnings.warn(f"{os.fsdecode(path)}: {saturated} of {numpy.size(samples)} samples lay "
                      "beyond full scale and were saturated", SaturationWarning, stacklevel=2)
    return saturated


def decompose(signal, num_imf, *, threads=None, dither=0.0, seed=0, channel=0):
    """decompose(signal, num_imf, *, threads=None, dither=0.0, seed=0, channel=0)
        -> Decomposition

    Decomposes a 1-D signal into num_imf IMFs by the sifting decomposer (at
    most 600 iterations per IMF), as Vardel does. The signal is copied once
    into the decomposition. With dither above 0, white Gaussian noise of that
    rms (dither_noise(len(signal), seed, channel) times dither) is added to
    it first, and .input holds the signal with its noise; channel picks the
    seed's stream, as process() gives channel c of a file the stream c. Runs
    without the GIL on `threads` threads (default: OMP_NUM_THREADS, else
    every processor; never more than the processors the process may use; any
    count gives the same bits), and Ctrl-C stops it with KeyboardInterrupt.

    vardel.InputError (a ValueError) for a negative num_imf, a signal that
    is empty or not 1-D (kind invalid_argument), one with an infinite sample
    (infinite_sample) or one of magnitude above 2^960 (sample_too_large; see
    check_samples), or one too long (too_long); vardel.OutOfMemoryError (a
    MemoryError) when the table does not fit. Integer arrays are taken as
    they are: an int16 sample 1000 is 1000.0, not 1000 / 32768 as read()
    would scale it. Without a dither, a signal of which at least 5 % lies in
    runs of 1024 or more exact zeros is warned about with
    vardel.SilenceWarning (see exact_silence).
    """
    options = _checked(dither=dither, seed=seed)
    signal = _array("signal", signal)
    decomposition = _core.decompose(signal, _integer("num_imf", num_imf),
                                    threads=_threads(threads), dither=options["dither"],
                                    seed=options["seed"], channel=_integer("channel", channel))
    if signal.ndim == 1:
        _warn_silence(signal, options["dither"])
    return decomposition


def choose(decomposition, threshold, num_imf=None, *, threads=None, crossfade=0,
           keep_residue=True):
    """choose(decomposition, threshold, num_imf=None, *, threads=None, crossfade=0,
           keep_residue=True) -> Choice

    Vardel's window walk on the first num_imf IMFs (all when None): every
    window of 2048 samples with a hop of 1024 is rebuilt without its first
    IMF from the fourth on whose Hurst exponent exceeds threshold, and every
    slower one. The result equals Vardel run with this num_imf and
    threshold, bit for bit. The exponents are estimated once per
    decomposition, so a grid of thresholds and num_imf values costs one
    decomposition. crossfade (0 to 1024 samples) blends, at each window edge
    where the cut IMF changes, the IMFs on which the two choices differ from
    the old choice to the new over that many samples centred on the edge;
    keep_residue=False takes the residue out with the cut IMFs. Off (0,
    True), the output is Vardel's, bit for bit.

    vardel.InputError (a ValueError) for a num_imf above the
    decomposition's (kind invalid_argument) or a signal shorter than 2048
    samples (too_short, with .count and .needed).
    """
    options = _checked(crossfade=crossfade, keep_residue=keep_residue)
    return _core.choose(_instance("decomposition", decomposition, _core.Decomposition),
                        _threshold(threshold),
                        _integer("num_imf", num_imf, optional=True), threads=_threads(threads),
                        crossfade=options["crossfade"], keep_residue=options["keep_residue"])


def process(samples, num_imf, threshold, *, threads=None, dither=0.0, seed=0, crossfade=0,
            keep_residue=True):
    """process(samples, num_imf, threshold, *, threads=None, dither=0.0, seed=0, crossfade=0,
            keep_residue=True) -> (output, choices)

    The whole job in one call, as the Vardel program runs it: every channel
    of samples (what read() gives, (frames, channels), or a 1-D signal)
    decomposed into num_imf IMFs and walked with threshold. output has the
    shape of samples and is bit for bit what Vardel writes for that file
    (write() it with the file's StreamInfo); choices holds one Choice per
    channel, each keeping its channel's decomposition for .removed and
    .all_exponents. The channels run side by side, as Vardel runs them, each
    on a share of `threads`, without the GIL; any count gives the same bits,
    and a failure is that of the first failing channel. Integer arrays are
    taken as they are (no scaling). vardel.InputError (a ValueError), as
    Vardel refuses the file, for a sample that is infinite
    (infinite_sample) or a signal shorter than 2048 frames (too_short);
    vardel.OutOfMemoryError (a MemoryError) when a channel's table does not
    fit.

    The options, each off by default (and off, the output is Vardel's bit
    for bit): dither adds white Gaussian noise of that rms to every channel
    before its decomposition (channel c from stream c of seed: dither_noise;
    the same bits on any machine and thread count); crossfade blends the
    IMFs two windows' choices differ on over that many samples (0 to 1024)
    around each edge where the cut changes; keep_residue=False takes the
    residue out with the cut IMFs. Without a dither, a channel of which at
    least 5 % lies in runs of 1024 or more exact zeros is warned about with
    vardel.SilenceWarning: the residue holds the signal there, and a cut
    exposes it.
    """
    options = _checked(dither=dither, seed=seed, crossfade=crossfade, keep_residue=keep_residue)
    samples = _frames("samples", samples)
    result = _core.process(samples, _integer("num_imf", num_imf),
                           _threshold(threshold), threads=_threads(threads), **options)
    if samples.ndim in (1, 2):
        _warn_silence(samples, options["dither"])
    return result


def sweep(path, points, *, write=None, threads=None, dither=0.0, seed=0, crossfade=0,
          keep_residue=True):
    """sweep(path, points, *, write=None, threads=None, dither=0.0, seed=0, crossfade=0,
          keep_residue=True) -> list[SweepRow]

    Every (num_imf, threshold) of points on the input at path, as
    vardel-sweep runs them: the input is read and refused as every program
    refuses it (an infinite sample, fewer than 2048 samples, a decomposition
    beyond the memory: the vardel.Error of read() and process()), each
    channel decomposed once into the largest num_imf, and each point's
    output, equal to Vardel's, handed to write(file, samples, info, rows) as
    soon as it is chosen ((frames, channels) float64; rows the point's
    SweepRows; file the output's name, kK_tT with the options' tag and the
    input's extension). An exception of write stops the sweep and is raised
    again. dither, seed, crossfade and keep_residue as for process(); the
    file names carry them.
    """
    options = _checked(dither=dither, seed=seed, crossfade=crossfade, keep_residue=keep_residue)
    return _core.sweep(_path("path", path), points, write=write, threads=_threads(threads),
                       **options)


def rebuild(decomposition, cut_imf, num_imf=None, *, crossfade=0, keep_residue=True):
    """rebuild(decomposition, cut_imf, num_imf=None, *, crossfade=0, keep_residue=True)
        -> numpy.ndarray

    Your own selection: the signal rebuilt from the first num_imf IMFs (all
    when None) with the IMF cut in each window chosen by you, one integer per
    window (windows = window_count(decomposition.samples)), numbered as
    Choice.cut_imf is. Each window's first 1024 samples, and the last
    window's tail to the end, keep the IMFs before its cut IMF and lose that
    one and every slower one; num_imf + 1 keeps them all. With a Choice's
    own cut_imf the result is its output, bit for bit (crossfade and
    keep_residue as for choose()). vardel.InputError (a ValueError) for a
    count other than the windows', a value outside 0 .. num_imf + 1 or a
    num_imf above the decomposition's; TypeError for values that are not
    integers.
    """
    options = _checked(crossfade=crossfade, keep_residue=keep_residue)
    return _core.rebuild(_instance("decomposition", decomposition, _core.Decomposition),
                         _array("cut_imf", cut_imf, kinds="iu", what="integers"),
                         _integer("num_imf", num_imf, optional=True),
                         crossfade=options["crossfade"], keep_residue=options["keep_residue"])


def higuchi(window):
    """higuchi(window) -> float

    Higuchi's log-log slope of one window, as the walk computes it (the
    walk's Hurst exponent is 2 + slope). NaN for fewer than 30 samples or a
    non-finite one; vardel.InputError (a ValueError) for a window that is
    not 1-D.
    """
    return _core.higuchi(_array("window", window))


def hurst_emd(decomposition, first, last):
    """hurst_emd(decomposition, first, last) -> float

    The Hurst exponent from the variances of IMF numbers first .. last
    (counted from 1): 0.5 * slope + 1 of log2(variance) against the IMF
    number. vardel.InputError (a ValueError) unless
    1 <= first <= last <= num_imf.
    """
    return _core.hurst_emd(_instance("decomposition", decomposition, _core.Decomposition),
                           _integer("first", first), _integer("last", last))


def mean_period(row, samplerate=None):
    """mean_period(row, samplerate=None) -> MeanPeriod

    The mean period of a 1-D row (an IMF, or any signal) from its zero
    crossings, each placed by linear interpolation, as vardel-inspect labels
    its IMF axis; with a sample rate, also its frequency in Hz. NaN and zero
    samples are passed over. For every row of a decomposition:
    [vardel.mean_period(row, info.samplerate) for row in d.imfs].
    vardel.InputError (a ValueError) for a row that is not 1-D or a sample
    rate not above 0.
    """
    if samplerate is not None:
        samplerate = _real("samplerate", samplerate)
    return _core.mean_period(_array("row", row), samplerate)


def window_count(samples):
    """window_count(samples) -> int

    Windows of 2048 samples with a hop of 1024 in a signal of `samples`
    samples.
    """
    return _core.window_count(_integer_at_least("samples", samples))


def check_samples(samples, info):
    """check_samples(samples, info) -> None

    Raises vardel.InputError (a ValueError), with how many (.count) and the
    first (.sample, .channel), when samples ((frames,) or (frames,
    channels), as read() gives them) cannot be processed and written under
    info, as Vardel refuses them before its dump: an infinite sample (kind
    infinite_sample), one of magnitude above 2^960 (sample_too_large: the
    decomposition would overflow), or above 2^64 for an encoding of 32-bit
    floats (sample_too_large with .holds_floats: the rebuilt signal would
    not fit them). decompose() makes the same check with the bound of 2^960.
    """
    return _core.check_samples(_array("samples", samples),
                               _instance("info", info, _core.StreamInfo))


def _integer_at_least(name: str, value, least: int = 0) -> int:
    number = _integer(name, value)
    if number < least:
        raise invalid(f"{name} must be {least} or more, not {number}")
    return number


# What vardel-batch and the tests take beside the user's calls: not in the
# package's namespace.
def write_dump(path, samples):
    """Writes one "%lf \\n" line per sample (six decimals, a blank, a line
    end), as Vardel writes its dump arquivo.dat."""
    return _core.write_dump(_path("path", path), _array("samples", samples))


def count_saturated(samples, info):
    """How many of the 1-D samples write() would saturate under info's
    encoding: one channel's share of what write() returns for the whole
    file."""
    return _core.count_saturated(_array("samples", samples),
                                 _instance("info", info, _core.StreamInfo))


def format_of(container, encoding=None, samplerate=44100, channels=1):
    """The libsndfile format number of a container and an encoding by name,
    in any case ("WAV", "PCM_16"). Without an encoding, the first of DOUBLE,
    FLOAT, PCM_24, PCM_16, VORBIS and MPEG_LAYER_III the container takes;
    InputError for an unknown name or a pair libsndfile cannot write at that
    rate and channel count."""
    return _core.format_of(_text("container", container),
                           _text("encoding", encoding, optional=True),
                           _integer("samplerate", samplerate), _integer("channels", channels))
