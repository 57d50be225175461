"""Bad input raises a clear Python exception, never a crash."""

import numpy as np
import pytest

import vardel

SIGNAL = np.random.default_rng(1).standard_normal(4096)


@pytest.mark.parametrize("call,exception,words", [
    (lambda: vardel.decompose(SIGNAL, -1), ValueError, "num_imf must be 0 or more"),
    (lambda: vardel.decompose(np.zeros((2, 4096)), 4), ValueError, "1-D"),
    (lambda: vardel.decompose(np.zeros(4096, dtype=complex), 4), TypeError, "real numbers"),
    (lambda: vardel.decompose(SIGNAL, 4, threads=0), ValueError, "threads"),
    (lambda: vardel.choose(vardel.decompose(SIGNAL[:2047], 4), 0.5), ValueError,
     "at least 2048"),
    (lambda: vardel.choose(vardel.decompose(SIGNAL, 4), 0.5, num_imf=5), ValueError,
     "above the 4 IMFs"),
    (lambda: vardel.choose(vardel.decompose(SIGNAL, 4), 0.5, num_imf=-2), ValueError,
     "num_imf must be 0 or more"),
    (lambda: vardel.decompose(SIGNAL, 2**31 - 1), MemoryError, "not enough memory"),
    (lambda: vardel.hurst_emd(vardel.decompose(SIGNAL, 4), 2, 5), ValueError, "1 .. 4"),
    (lambda: vardel.higuchi(np.zeros((3, 3))), ValueError, "1-D"),
    (lambda: vardel.write("out.wav", np.zeros((10, 2)), vardel.StreamInfo.double_wav()),
     ValueError, "2 channels"),
    (lambda: vardel.write("out.wav", np.zeros(10), vardel.StreamInfo.double_wav(8000, 2)),
     ValueError, "2-D array"),
])
def test_raises(call, exception, words):
    with pytest.raises(exception, match=words):
        call()


def test_files_raise_os_errors_with_the_path(tmp_path):
    missing = tmp_path / "missing.wav"
    with pytest.raises(OSError, match="Not able to open input file") as raised:
        vardel.read(str(missing))
    assert raised.value.filename == str(missing)

    bad_text = tmp_path / "bad.txt"
    bad_text.write_text("1 2 x 3\n")
    # A bad number is a bad value, not an input/output error.
    with pytest.raises(ValueError, match="is not a number"):
        vardel.read(str(bad_text))

    target = tmp_path / "no" / "such" / "out.wav"
    with pytest.raises(OSError, match="cannot create a file in its folder") as raised:
        vardel.write(str(target), SIGNAL, vardel.StreamInfo.double_wav())
    assert raised.value.filename == str(target)
    assert list(tmp_path.iterdir()) == [bad_text]


def test_writes_saturate_and_report_it(tmp_path):
    pcm16 = vardel.StreamInfo(samplerate=8000, channels=1, format=0x010002)
    path = tmp_path / "loud.wav"
    assert vardel.write(str(path), [0.5, 1.5, -3.0, np.nan, 0.25], pcm16) == 2
    back, info = vardel.read(str(path))
    assert info.format == 0x010002 and back.shape == (5, 1)
    assert back[1, 0] == 32767 / 32768 and back[2, 0] == -1.0
