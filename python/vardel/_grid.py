"""The parts of a grid of (num_imf, threshold) that vardel-batch takes from
the library, so that it and vardel-sweep read the same lists and write the
same names and texts: not the package's user calls (sweep() is)."""

from __future__ import annotations

from . import _core
from ._api import _checked, _instance, _integer, _path, _real

# --num-imf and --threshold as vardel-sweep reads them: comma-separated
# items (a number of IMFs of decimal digits alone, 0 to 2147483647; a
# threshold read whole by strtod in the C locale), a repeat counted once.
# vardel.InputError of kind bad_grid_value names the first item refused.
parse_num_imf_list = _core.parse_num_imf_list
parse_threshold_list = _core.parse_threshold_list
# The shortest text that reads back as the same double, as output names
# show a threshold; the first-IMF average as Vardel prints it (six
# significant digits, nan, -nan).
threshold_text = _core.threshold_text
average_text = _core.average_text


def grid_file_name(num_imf, threshold, input_path, info=None, *, dither=0.0, seed=0, crossfade=0,
                   keep_residue=True):
    """The name of a combination's output: kK_tT, the options' tag when they
    are not off (k8_t0.5_d0.001s7_x256.wav), and the extension of the one
    rule for outputs. With info, the StreamInfo of the sound file read at
    input_path, as sweep() names its files: the input's own extension when
    it names info's container (or is .wav), else the container's own
    (k6_t1e-05.flac for FLAC content in "take" or "take.ogg"). Without info,
    the input is known by its path alone: sound when it contains ".wav",
    with the input's extension; else .wav (a text input gives a WAV of
    doubles)."""
    options = _checked(dither=dither, seed=seed, crossfade=crossfade, keep_residue=keep_residue)
    if info is not None:
        _instance("info", info, _core.StreamInfo)
    return _core.grid_file_name(_integer("num_imf", num_imf), _real("threshold", threshold),
                                _path("input_path", input_path), info, **options)
