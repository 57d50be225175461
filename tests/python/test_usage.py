"""The module as its users reach for it: the whole job in one call, a rebuild
with cut IMFs of one's own, arguments checked by name, paths of any kind,
formats by name, and results that travel between processes."""

import logging
import multiprocessing
import pathlib
import pickle
import warnings

import numpy as np
import pytest

import vardel
import vardel._grid

RNG = np.random.default_rng(22)
NOISE = RNG.standard_normal(6 * 1024 + 333)


def element_bytes(array):
    """Each element's bytes, so that NaN equals NaN and -0 differs from +0."""
    array = np.ascontiguousarray(array)
    return array.view(np.uint8).reshape(-1, array.itemsize)


def assert_same_bits(expected, actual):
    expected, actual = np.asarray(expected), np.asarray(actual)
    assert expected.shape == actual.shape and expected.dtype == actual.dtype
    differ = np.flatnonzero((element_bytes(expected) != element_bytes(actual)).any(axis=1))
    assert differ.size == 0, f"first difference at flat index {differ[0]}"


def same_double(a, b):
    return np.float64(a).tobytes() == np.float64(b).tobytes()


def numpy_rebuild(d, cut_imf, num_imf):
    """The rebuild as the window rule states it, sample by sample in row order."""
    rows = d.imfs[:num_imf]
    if num_imf == d.num_imf:
        out = d.residue.copy()
    else:
        out = d.input.copy()
        for row in rows:
            out = out - row
    windows = len(cut_imf)
    for w, cut in enumerate(cut_imf):
        start = w * vardel.WINDOW_HOP
        end = d.samples if w == windows - 1 else start + vardel.WINDOW_HOP
        for r in range(max(int(cut), 1) - 1):
            out[start:end] = out[start:end] + rows[r, start:end]
    return out


@pytest.fixture
def stereo(tmp_path, examples_dir):
    """A two-channel 16-bit WAV: the example and a louder, shifted copy."""
    x, info = vardel.read(examples_dir / "tones.wav")
    left = x[:, 0]
    right = np.roll(left, 777) * 1.5 + 0.01 * RNG.standard_normal(left.size)
    path = tmp_path / "stereo.wav"
    vardel.write(path, np.stack([left, right], axis=1), samplerate=info.samplerate,
                 encoding="PCM_16")
    return path


def test_process_is_what_vardel_writes(stereo, vardel_binary, run_program, tmp_path):
    x, info = vardel.read(stereo)
    assert x.shape[1] == 2 and info.encoding == "PCM_16"
    y, choices = vardel.process(x, num_imf=8, threshold=0.5)
    assert y.shape == x.shape and y.dtype == np.float64 and len(choices) == 2
    done, folder = run_program(vardel_binary, stereo, "out.wav", 8, "0.5", "off")
    assert done.returncode == 0, done.stderr
    mine = tmp_path / "mine.wav"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vardel.SaturationWarning)
        vardel.write(mine, y, info)
    assert mine.read_bytes() == (folder / "out.wav").read_bytes()
    # Each channel's choice is the one decompose and choose give it.
    for channel, choice in enumerate(choices):
        alone = vardel.choose(vardel.decompose(x[:, channel], 8), 0.5)
        assert choice == alone
        assert_same_bits(alone.output, y[:, channel])
    # A 1-D signal keeps its shape.
    one, (choice,) = vardel.process(x[:, 1], 8, 0.5)
    assert one.shape == (x.shape[0],)
    assert_same_bits(y[:, 1], one)


@pytest.mark.parametrize("samples,words", [
    (np.concatenate([NOISE, [np.inf]]), r"1 infinite sample, the first \(\+inf\) at sample 6477"),
    (NOISE[:2047], "at least 2048"),
    (np.zeros((3, 4096, 1)), "1-D array or a 2-D array"),
])
def test_process_refuses_as_vardel_does(samples, words):
    with pytest.raises(ValueError, match=words):
        vardel.process(samples, 4, 0.5)


def exhausted_signal():
    """Two tones over a slow bend: the residue runs out of extrema at the fifth row."""
    t = np.arange(8192, dtype=np.float64)
    return np.sin(t / 7) + 0.5 * np.sin(t / 90) + 0.0001 * t * t / 8192


@pytest.mark.parametrize("signal,rows,num_imf,threshold", [
    (NOISE, 9, 9, 0.5),      # every row
    (NOISE, 9, 6, 0.3),      # the first rows of a longer decomposition
    (NOISE, 9, 4, 0.7),
    (NOISE, 3, 3, 0.5),      # no candidate row: every window keeps nothing
    (exhausted_signal(), 10, 5, 0.5),  # the residue moved into the last row
    (exhausted_signal(), 10, 6, 0.5),
])
def test_rebuild_with_the_walks_cuts_is_the_walk(signal, rows, num_imf, threshold):
    d = vardel.decompose(signal, rows)
    r = vardel.choose(d, threshold, num_imf)
    assert_same_bits(r.output, vardel.rebuild(d, r.cut_imf, num_imf))
    if num_imf == rows:
        assert_same_bits(numpy_rebuild(d, r.cut_imf, num_imf), r.output)
    assert_same_bits(d.input - r.output, r.removed)
    assert_same_bits(np.arange(r.windows, dtype=np.int64) * 1024, r.window_starts)
    # Every row's exponents: the walk's own from IMF 4 on, Higuchi's below.
    assert r.all_exponents.shape == (r.windows, num_imf)
    assert_same_bits(r.exponents, r.all_exponents[:, 3:])
    for w in (0, r.windows - 1):
        start = r.window_starts[w]
        for k in range(min(3, num_imf)):
            window = d.imfs[k, start:start + vardel.WINDOW_LENGTH]
            assert same_double(2.0 + vardel.higuchi(window), r.all_exponents[w, k])


def test_exhausted_case_is_the_one_tested():
    d = vardel.decompose(exhausted_signal(), 10)
    assert d.iterations[4] == 0 and d.iterations[3] > 0, d.iterations


def test_rebuild_with_cuts_of_ones_own():
    d = vardel.decompose(NOISE, 8)
    windows = vardel.window_count(d.samples)
    cuts = RNG.integers(1, 10, size=windows).astype(np.int16)   # 9 keeps every IMF
    assert_same_bits(numpy_rebuild(d, cuts, 8), vardel.rebuild(d, cuts))
    # Keeping every IMF gives back the input, to the rounding of the sums.
    np.testing.assert_allclose(vardel.rebuild(d, [9] * windows), d.input, rtol=0, atol=1e-12)
    assert_same_bits(d.residue, vardel.rebuild(d, [1] * windows))
    assert_same_bits(numpy_rebuild(d, cuts.clip(1, 6), 5), vardel.rebuild(d, cuts.clip(1, 6), 5))


# The wrong calls, and what the message says of the argument at fault.
D = vardel.decompose(NOISE, 5)


@pytest.mark.parametrize("call,exception,words", [
    (lambda: vardel.decompose(NOISE, "8"), TypeError, "num_imf must be an integer, not str"),
    (lambda: vardel.decompose(NOISE, 8.0), TypeError, "num_imf must be an integer, not float"),
    (lambda: vardel.decompose(NOISE, 2**40), ValueError, "num_imf 1099511627776 is beyond"),
    (lambda: vardel.decompose(NOISE, 4, threads="2"), TypeError, "threads must be an integer"),
    (lambda: vardel.choose(NOISE, 0.5), TypeError,
     "decomposition must be a vardel.Decomposition, not ndarray"),
    (lambda: vardel.choose(D, "0.5"), TypeError, "threshold must be a real number, not str"),
    (lambda: vardel.choose(D, 0.5, num_imf=True), TypeError, "num_imf must be an integer or None"),
    (lambda: vardel.process(NOISE, 4, None), TypeError, "threshold must be a real number"),
    (lambda: vardel.read(12), TypeError, "path must be a str, bytes or os.PathLike path, not int"),
    (lambda: vardel.write(None, NOISE, samplerate=8000), TypeError, "path must be"),
    (lambda: vardel.write("x.wav", NOISE, "info"), TypeError,
     "info must be a vardel.StreamInfo, not str"),
    (lambda: vardel.write("x.wav", NOISE), TypeError, "needs info"),
    (lambda: vardel.write("x.wav", NOISE, vardel.StreamInfo(), samplerate=8000), TypeError,
     "either info or samplerate"),
    (lambda: vardel.write("x.wav", NOISE, samplerate="8000"), TypeError,
     "samplerate must be an integer, not str"),
    (lambda: vardel.write("x.wav", NOISE, samplerate=8000, format=5), TypeError,
     "format must be a str, not int"),
    (lambda: vardel.write("x.wav", NOISE, samplerate=8000, format="WAVE"), ValueError,
     "container \"WAVE\" is none of libsndfile's"),
    (lambda: vardel.write("x.wav", NOISE, samplerate=8000, encoding="PCM_12"), ValueError,
     "encoding \"PCM_12\" is none of libsndfile's"),
    (lambda: vardel.write("x.flac", NOISE, vardel.StreamInfo.double_wav()), ValueError,
     r"x.flac: the extension .flac names FLAC, but the file would be WAV"),
    (lambda: vardel.write("x.aiff", NOISE, samplerate=8000, format="FLAC"), ValueError,
     "the extension .aiff names AIFF, but the file would be FLAC"),
    (lambda: vardel.write("x.ogg", NOISE, samplerate=8000, format="FLAC", encoding="DOUBLE"),
     ValueError, "libsndfile writes no FLAC file in DOUBLE"),
    (lambda: vardel.hurst_emd(D, "1", 2), TypeError, "first must be an integer"),
    (lambda: vardel.window_count(-1), ValueError, "samples must be 0 or more"),
    (lambda: vardel._api.count_saturated(NOISE, 0x010002), TypeError, "info must be a vardel"),
    (lambda: vardel.rebuild(D, np.ones(5, dtype=float)), TypeError,
     "cut_imf must hold integers, not dtype float64"),
    (lambda: vardel.rebuild(D, [2] * 4), ValueError, "4 cut IMFs for the 5 windows"),
    (lambda: vardel.rebuild(D, [2, 2, 7, 2, 2]), ValueError,
     r"cut IMF 7 of window 2 is not within 0 .. 6"),
    (lambda: vardel.rebuild(D, [2] * 5, num_imf=6), ValueError, "above the 5 IMFs"),
    (lambda: vardel.rebuild(D, [[2] * 5]), ValueError, "cut_imf must be a 1-D array"),
    (lambda: vardel.rebuild(D, np.full(5, 2**33)), ValueError, "beyond 32-bit integers"),
    (lambda: vardel._api.format_of("OGG", "PCM_16"), ValueError, "writes no OGG file in PCM_16"),
    (lambda: vardel.higuchi("abc"), TypeError, "window must be an array of real numbers, not str"),
    (lambda: vardel.decompose(None, 4), TypeError, "signal must be an array of real numbers"),
    (lambda: vardel.process(object(), 4, 0.5), TypeError,
     "samples must hold real numbers, not dtype object"),
    (lambda: vardel._api.write_dump("x.dat", ["a"]), TypeError, "samples must hold real numbers"),
    (lambda: vardel.rebuild(D, "22222"), TypeError, "cut_imf must be an array of integers"),
    (lambda: vardel.mean_period(D.imfs[0], "8000"), TypeError,
     "samplerate must be a real number, not str"),
    (lambda: vardel.StreamInfo(samplerate="8000"), TypeError,
     "StreamInfo\\(\\) argument samplerate must be an integer, not str"),
    (lambda: vardel.StreamInfo(8192, 8000, 1.5), TypeError, "argument channels must be an integer"),
    (lambda: vardel.StreamInfo(rate=8000), TypeError, "StreamInfo\\(\\) has no argument rate"),
    (lambda: vardel.StreamInfo(frames=2**70), ValueError, "beyond their integers' range"),
])
def test_wrong_arguments_say_which_and_what(call, exception, words):
    with pytest.raises(exception, match=words):
        call()


@pytest.mark.parametrize("kind", [pathlib.Path, str, lambda p: str(p).encode()])
def test_paths_of_every_kind(tmp_path, kind):
    wav = tmp_path / "x.wav"
    vardel.write(kind(wav), NOISE * 0.1, samplerate=8000)
    back, info = vardel.read(kind(wav))
    assert_same_bits(NOISE * 0.1, back[:, 0])
    assert (info.container, info.encoding, info.samplerate) == ("WAV", "DOUBLE", 8000)
    vardel._api.write_dump(kind(tmp_path / "x.dat"), NOISE[:3])
    assert (tmp_path / "x.dat").read_text().count("\n") == 3


def test_saturation_warns_with_count_and_file(tmp_path):
    # Integer samples are taken as they are, not scaled: an int16 recording
    # written to a 16-bit file saturates every sample beyond -1 .. 1.
    pcm16 = vardel.StreamInfo(samplerate=8000, channels=1,
                              format=vardel._api.format_of("WAV", "PCM_16"))
    samples = np.array([0, 1, -1, 300, -2], dtype=np.int16)
    path = tmp_path / "loud.wav"
    with pytest.warns(vardel.SaturationWarning,
                      match=rf"^{path}: 2 of 5 samples lay beyond full scale and were saturated$"):
        assert vardel.write(path, samples, pcm16) == 2
    back, _ = vardel.read(path)
    assert back[:, 0].tolist() == [0.0, 32767 / 32768, -32767 / 32768, 32767 / 32768, -1.0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vardel.write(path, samples / 32768.0, pcm16) == 0


@pytest.mark.parametrize("name,format,container,encoding,described", [
    ("x.wav", None, "WAV", "DOUBLE", ("WAV (Microsoft)", "64 bit float")),
    ("x.wav.flac", None, "FLAC", "PCM_24", ("FLAC (Free Lossless Audio Codec)",
                                            "Signed 24 bit PCM")),
    ("x.wav.aif", None, "AIFF", "DOUBLE", ("AIFF (Apple/SGI)", "64 bit float")),
    ("x.wav.out", None, "WAV", "DOUBLE", ("WAV (Microsoft)", "64 bit float")),
    ("x.wav.out", "w64", "W64", "DOUBLE", ("W64 (SoundFoundry WAVE 64)", "64 bit float")),
])
def test_formats_by_name(tmp_path, name, format, container, encoding, described):
    # A path holding ".wav" is read as sound, whatever its extension.
    path = tmp_path / name
    vardel.write(path, NOISE * 0.1, samplerate=16000, format=format)
    _, info = vardel.read(path)
    assert (info.container, info.encoding) == (container, encoding)
    assert (info.container_description, info.encoding_description) == described
    assert f"format=0x{info.format:06x} ({container}, {encoding})" in repr(info)
    assert info.format == vardel._api.format_of(container, encoding.lower())


def choose_in_another_process(signal):
    d = vardel.decompose(signal, 6, threads=1)
    return d, vardel.choose(d, 0.5, threads=1), vardel.StreamInfo.double_wav(8000, 2)


def check_travelled(result):
    d, r, info = result
    here_d, here_r, here_info = choose_in_another_process(NOISE)
    assert d == here_d and r == here_r and info == here_info
    assert_same_bits(here_d.imfs, d.imfs)
    assert_same_bits(here_r.output, r.output)
    assert_same_bits(here_r.removed, r.removed)
    assert_same_bits(here_r.all_exponents, r.all_exponents)
    # A decomposition that travelled chooses as the one that stayed.
    assert vardel.choose(d, 0.3, 5) == vardel.choose(here_d, 0.3, 5)


def test_results_pickle_to_equal_objects():
    check_travelled(pickle.loads(pickle.dumps(choose_in_another_process(NOISE))))
    d, r, _ = choose_in_another_process(NOISE)
    assert r != vardel.choose(d, 0.6) and d != vardel.decompose(NOISE, 5)


def test_results_return_from_multiprocessing():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        check_travelled(pool.apply(choose_in_another_process, (NOISE,)))


def test_results_return_from_dask_client_submit(tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  scheduler_kwargs={"dashboard": False,
                                                    "dashboard_address": "127.0.0.1:0"},
                                  silence_logs=logging.CRITICAL,
                                  local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        future = client.submit(choose_in_another_process, NOISE, pure=False)
        check_travelled(future.result(timeout=120))


@pytest.mark.parametrize("name,container,encoding,extension", [
    ("take.flac", "FLAC", "PCM_16", ".flac"),
    ("take.aiff", "AIFF", "PCM_24", ".aiff"),
    ("take.ogg", "OGG", "VORBIS", ".ogg"),
    ("take", "FLAC", "PCM_16", ".flac"),            # no extension: the container's own
    ("take.aiff.ogg", "W64", "DOUBLE", ".w64"),      # an extension of another container
    ("take.wav", "FLAC", "PCM_16", ".wav"),          # .wav names any sound format
])
def test_any_format_is_read_by_its_content_and_named_by_one_rule(
        tmp_path, sweep_binary, name, container, encoding, extension):
    """Outside Vardel, a sound file is whatever libsndfile opens by its
    content; its outputs take its format under one rule for their name,
    which vardel.write accepts."""
    import subprocess

    path = tmp_path / name
    info = vardel.StreamInfo(samplerate=8000, channels=1,
                             format=vardel._api.format_of(container, encoding, 8000, 1))
    # Written by name, since the rule for reading is the point, not writing.
    vardel._core.write(str(path), NOISE * 0.1, info)
    x, read_info = vardel.read(path)
    assert read_info.container == container and x.shape == (NOISE.size, 1)
    expected = f"k4_t0.5{extension}"
    assert vardel._grid.grid_file_name(4, 0.5, path, read_info) == expected
    named = []
    vardel.sweep(path, [(4, 0.5)], write=lambda file, y, i, rows: named.append(file))
    assert named == [expected]
    y, _ = vardel.process(x, 4, 0.5)
    vardel.write(tmp_path / expected, y, read_info)   # the README's step, under the rule's name
    grid = tmp_path / "grid"
    done = subprocess.run([str(sweep_binary), "--num-imf", "4", "--threshold", "0.5", str(path),
                           str(grid)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Besides the listening page and its sounds.
    assert sorted(p.name for p in grid.iterdir() if not p.name.startswith("listen_")
                  and p.name not in ("index.html", "page.js", "page.css")) == sorted(
                      [expected, "summary.csv"])
    _, out_info = vardel.read(grid / expected)
    assert out_info.format == read_info.format
