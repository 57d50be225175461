"""The package's functions: each checks its arguments, names the one at
fault and what it takes, turns any path (str, bytes, os.PathLike) into the
compiled core's, and calls it."""

from __future__ import annotations

import operator
import os
import warnings

from . import _core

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
        raise ValueError(f"{name} {number} is beyond the 32-bit integers it is counted in")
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
    """samples as (frames, channels), or a ValueError when its shape looks
    like (channels, frames), as other libraries lay sound out."""
    array = _array(name, samples)
    if array.ndim == 2 and array.shape[0] < 64 and array.shape[1] > array.shape[0]:
        rows, columns = array.shape
        raise ValueError(f"{name} of shape {array.shape} look transposed: rows are frames and "
                         f"columns channels, so this is {rows} frames of {columns} channels; "
                         f"pass {name}.T for {columns} frames of {rows} channels")
    return array


_UINT64 = range(0, 2**64)


def _seed(value) -> int:
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"seed must be an integer, not {_type_name(value)}")
    number = operator.index(value)
    if number not in _UINT64:
        raise ValueError(f"seed {number} is not within 0 .. 2**64 - 1")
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


def silence_message(silence) -> str:
    """The words of a SilenceWarning for one channel's vardel.Silence."""
    return (f"channel {silence.channel}: {silence.percent:.1f} % of the samples "
            f"({silence.silent} of {silence.samples}) lie in runs of {_core.SILENCE_RUN} or more "
            "exact zeros; the residue holds the signal there and a cut exposes it: "
            "dither=1e-3 (or so) helps, see docs/method.md")


def _warn_silence(samples, dither, stacklevel=3):
    if dither != 0.0:
        return
    for silence in _core.exact_silence(samples):
        if silence.warn:
            warnings.warn(silence_message(silence), SilenceWarning, stacklevel=stacklevel)


def exact_silence(samples):
    return _core.exact_silence(_array("samples", samples))


def read(path):
    return _core.read(_path("path", path))


def write(path, samples, info=None, *, samplerate=None, format=None, encoding=None):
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


def write_dump(path, samples):
    return _core.write_dump(_path("path", path), _array("samples", samples))


def decompose(signal, num_imf, *, threads=None, dither=0.0, seed=0, channel=0):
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
    options = _checked(crossfade=crossfade, keep_residue=keep_residue)
    return _core.choose(_instance("decomposition", decomposition, _core.Decomposition),
                        _threshold(threshold),
                        _integer("num_imf", num_imf, optional=True), threads=_threads(threads),
                        crossfade=options["crossfade"], keep_residue=options["keep_residue"])


def process(samples, num_imf, threshold, *, threads=None, dither=0.0, seed=0, crossfade=0,
            keep_residue=True):
    options = _checked(dither=dither, seed=seed, crossfade=crossfade, keep_residue=keep_residue)
    samples = _frames("samples", samples)
    result = _core.process(samples, _integer("num_imf", num_imf),
                           _threshold(threshold), threads=_threads(threads), **options)
    if samples.ndim in (1, 2):
        _warn_silence(samples, options["dither"])
    return result


def sweep(path, points, *, write=None, threads=None, dither=0.0, seed=0, crossfade=0,
          keep_residue=True):
    options = _checked(dither=dither, seed=seed, crossfade=crossfade, keep_residue=keep_residue)
    return _core.sweep(_path("path", path), points, write=write, threads=_threads(threads),
                       **options)


def grid_file_name(num_imf, threshold, input_path, info=None, *, dither=0.0, seed=0, crossfade=0,
                   keep_residue=True):
    options = _checked(dither=dither, seed=seed, crossfade=crossfade, keep_residue=keep_residue)
    if info is not None:
        _instance("info", info, _core.StreamInfo)
    return _core.grid_file_name(_integer("num_imf", num_imf), _real("threshold", threshold),
                                _path("input_path", input_path), info, **options)


def rebuild(decomposition, cut_imf, num_imf=None, *, crossfade=0, keep_residue=True):
    options = _checked(crossfade=crossfade, keep_residue=keep_residue)
    return _core.rebuild(_instance("decomposition", decomposition, _core.Decomposition),
                         _array("cut_imf", cut_imf, kinds="iu", what="integers"),
                         _integer("num_imf", num_imf, optional=True),
                         crossfade=options["crossfade"], keep_residue=options["keep_residue"])


def higuchi(window):
    return _core.higuchi(_array("window", window))


def hurst_emd(decomposition, first, last):
    return _core.hurst_emd(_instance("decomposition", decomposition, _core.Decomposition),
                           _integer("first", first), _integer("last", last))


def mean_period(row, samplerate=None):
    if samplerate is not None:
        samplerate = _real("samplerate", samplerate)
    return _core.mean_period(_array("row", row), samplerate)


def window_count(samples):
    samples = _integer("samples", samples)
    if samples < 0:
        raise ValueError(f"samples must be 0 or more, not {samples}")
    return _core.window_count(samples)


def check_samples(samples, info):
    return _core.check_samples(_array("samples", samples),
                               _instance("info", info, _core.StreamInfo))


def count_saturated(samples, info):
    return _core.count_saturated(_array("samples", samples),
                                 _instance("info", info, _core.StreamInfo))


def format_of(container, encoding=None, samplerate=44100, channels=1):
    return _core.format_of(_text("container", container),
                           _text("encoding", encoding, optional=True),
                           _integer("samplerate", samplerate), _integer("channels", channels))


# Each function's reference text.
read.__doc__ = _core.read.__doc__
write.__doc__ = """\
write(path, samples, info=None, *, samplerate=None, format=None, encoding=None) -> int

Writes samples ((frames,) for one channel, or (frames, channels)) as Vardel
writes its output: through a temporary file renamed into place, with samples
an integer encoding would wrap saturated at its extreme codes. The format is
info's (a StreamInfo, such as read() gives), or, without info, samplerate's
with the container `format` and the `encoding` named as libsndfile names
them ("WAV", "FLAC", ...; "PCM_16", "DOUBLE", ...): the container defaults
to the one the path's extension names, else WAV, and the encoding to the
first of DOUBLE, FLOAT, PCM_24 and PCM_16 the container takes. A path whose
extension names another container (".flac" for a WAV) is refused with
ValueError. Samples are taken as they are: integers are not scaled, so an
int16 array holds values far beyond an integer encoding's full scale of 1.0.
Returns how many samples were saturated, and then also warns with
vardel.SaturationWarning naming the count and the file. Raises OSError when
the file cannot be written.
"""
write_dump.__doc__ = _core.write_dump.__doc__
decompose.__doc__ = _core.decompose.__doc__ + """
Integer arrays are taken as they are: an int16 sample 1000 is 1000.0, not
1000 / 32768 as read() would scale it. Without a dither, a signal of which at
least 5 % lies in runs of 1024 or more exact zeros is warned about with
vardel.SilenceWarning (see exact_silence).
"""
exact_silence.__doc__ = _core.exact_silence.__doc__
choose.__doc__ = _core.choose.__doc__
process.__doc__ = """\
process(samples, num_imf, threshold, *, threads=None, dither=0.0, seed=0, crossfade=0,
        keep_residue=True) -> (output, choices)

The whole job in one call, as the Vardel program runs it: every channel of
samples (what read() gives, (frames, channels), or a 1-D signal) decomposed
into num_imf IMFs and walked with threshold. output has the shape of
samples and is bit for bit what Vardel writes for that file (write() it with
the file's StreamInfo); choices holds one Choice per channel, each keeping
its channel's decomposition for .removed and .all_exponents. The channels
run side by side, as Vardel runs them, each on a share of `threads`, without
the GIL; any count gives the same bits, and a failure is that of the first
failing channel. Integer arrays are taken as they are (no scaling).
ValueError, as Vardel refuses the file, for a sample that is infinite or a
signal shorter than 2048 frames.

The options, each off by default (and off, the output is Vardel's bit for
bit): dither adds white Gaussian noise of that rms to every channel before
its decomposition (channel c from stream c of seed: dither_noise; the same
bits on any machine and thread count); crossfade blends the IMFs two
windows' choices differ on over that many samples (0 to 1024) around each
edge where the cut changes; keep_residue=False takes the residue out with
the cut IMFs. Without a dither, a channel of which at least 5 % lies in runs
of 1024 or more exact zeros is warned about with vardel.SilenceWarning: the
residue holds the signal there, and a cut exposes it.
"""
rebuild.__doc__ = """\
rebuild(decomposition, cut_imf, num_imf=None, *, crossfade=0, keep_residue=True)
    -> numpy.ndarray

Your own selection: the signal rebuilt from the first num_imf IMFs (all when
None) with the IMF cut in each window chosen by you, one integer per window
(windows = window_count(decomposition.samples)), numbered as Choice.cut_imf
is. Each window's first 1024 samples, and the last window's tail to the end,
keep the IMFs before its cut IMF and lose that one and every slower one;
num_imf + 1 keeps them all. With a Choice's own cut_imf the result is its
output, bit for bit (crossfade and keep_residue as for choose()). ValueError
for a count other than the windows', a value outside 0 .. num_imf + 1 or a
num_imf above the decomposition's; TypeError for values that are not integers.
"""
higuchi.__doc__ = _core.higuchi.__doc__
hurst_emd.__doc__ = _core.hurst_emd.__doc__
mean_period.__doc__ = _core.mean_period.__doc__
window_count.__doc__ = _core.window_count.__doc__
count_saturated.__doc__ = _core.count_saturated.__doc__
check_samples.__doc__ = _core.check_samples.__doc__
sweep.__doc__ = _core.sweep.__doc__
grid_file_name.__doc__ = _core.grid_file_name.__doc__
format_of.__doc__ = _core.format_of.__doc__
