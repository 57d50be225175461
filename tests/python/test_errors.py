"""Bad input raises a clear Python exception, never a crash."""

import errno
import os
import pickle
import resource
import signal

import numpy as np
import pytest

import vardel
import vardel._grid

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
    (lambda: vardel.mean_period(np.zeros((3, 3))), ValueError, "1-D"),
    (lambda: vardel.mean_period(SIGNAL, samplerate=0), ValueError, "samplerate"),
    (lambda: vardel.mean_period(SIGNAL, samplerate=-8000.0), ValueError, "samplerate"),
    (lambda: vardel.write("out.wav", np.zeros((10, 2)), vardel.StreamInfo.double_wav()),
     ValueError, "2 channels"),
    (lambda: vardel.write("out.wav", np.zeros(10), vardel.StreamInfo.double_wav(8000, 2)),
     ValueError, "2-D array"),
    # One sample beyond what the sifting's arithmetic carries, or infinite.
    (lambda: vardel.decompose(np.where(np.arange(4096) == 7, 1e307, SIGNAL), 4), ValueError,
     r"1 sample of magnitude above 2\^960 \(9.7e\+288\), the first \(1e\+307\) at sample 7 "
     r"\(counted from 0\)"),
    (lambda: vardel.decompose(np.where(np.arange(4096) == 9, -np.inf, SIGNAL), 4), ValueError,
     r"1 infinite sample, the first \(-inf\) at sample 9 \(counted"),
    (lambda: vardel.check_samples(np.stack([SIGNAL,
                                            np.where(np.arange(4096) == 3, 2.0**65, SIGNAL)],
                                           axis=1), vardel.StreamInfo(channels=2, format=0x010006)),
     ValueError, r"above 2\^64 \(1.8e\+19\), the first \(36893488147419103232\) at sample 3 of "
     "channel 2"),
    (lambda: vardel.decompose(np.zeros(0), 6), ValueError, "signal is empty"),
    (lambda: vardel.write("out.wav", np.zeros(0), vardel.StreamInfo.double_wav()), ValueError,
     "samples are empty"),
    (lambda: vardel.write("out.wav", np.zeros((0, 2)), vardel.StreamInfo.double_wav(8000, 2)),
     ValueError, "samples are empty"),
    (lambda: vardel._api.write_dump("arquivo.dat", np.zeros(0)), ValueError, "samples are empty"),
    # Sound laid out (channels, frames), as other libraries give it.
    (lambda: vardel.process(np.zeros((2, 44100)), 4, 0.5), ValueError,
     r"samples of shape \(2, 44100\) look transposed: .* 2 frames of 44100 channels; pass "
     r"samples.T for 44100 frames of 2 channels"),
    (lambda: vardel.decompose(SIGNAL > 0, 4), TypeError, "real numbers, not dtype bool"),
    (lambda: vardel.process(np.zeros((4096, 2), dtype=bool), 4, 0.5), TypeError, "dtype bool"),
])
def test_raises(call, exception, words):
    with pytest.raises(exception, match=words):
        call()


def test_both_sides_of_the_largest_magnitude():
    # 2^960 itself is processed, and nothing overflows; the next double is not.
    x = SIGNAL.copy()
    x[100], x[2000] = 2.0**960, -(2.0**960)
    vardel.check_samples(x, vardel.StreamInfo.double_wav())
    r = vardel.choose(vardel.decompose(x, 6, threads=1), 0.5)
    assert np.isfinite(r.output).all(), np.flatnonzero(~np.isfinite(r.output))[:1]
    x[2000] = np.nextafter(-(2.0**960), -np.inf)
    with pytest.raises(ValueError, match="the first .* at sample 2000"):
        vardel.decompose(x, 6)
    # A float encoding's bound: its rebuilt samples must be finite floats.
    floats = vardel.StreamInfo(format=0x010006)
    vardel.check_samples(np.where(np.arange(4096) == 5, 2.0**64, SIGNAL), floats)
    with pytest.raises(ValueError, match="2\\^64"):
        vardel.check_samples(np.where(np.arange(4096) == 5, np.nextafter(2.0**64, 2.0**65),
                                      SIGNAL), floats)


def test_a_nul_in_a_path_is_refused_as_open_refuses_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_text("1 2 3\n" * 1000)
    for call in (lambda: vardel.read("a\0.wav"),
                 lambda: vardel.write("b\0c.wav", SIGNAL, vardel.StreamInfo.double_wav()),
                 lambda: vardel._api.write_dump("b\0c.dat", SIGNAL),
                 lambda: open("b\0c.wav")):
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a"]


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


def _with_file_size_limit(most_bytes, call):
    """call() with files limited to `most_bytes` (a write past it fails with
    EFBIG rather than ending the process by SIGXFSZ)."""
    previous_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (most_bytes, previous_limit[1]))
    try:
        return call()
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, previous_limit)
        signal.signal(signal.SIGXFSZ, previous_handler)


def test_each_fault_maps_to_its_exception(tmp_path):
    """The exception follows the fault's kind alone: a vardel.Error with the
    kind and its facts, also the built-in class a caller catches: a bad value
    ValueError, a file that cannot be opened or written the OSError subclass
    of the system's errno with the path, memory MemoryError."""
    bad = tmp_path / "bad.txt"
    bad.write_text("1 2 x 3\n")
    a_file = tmp_path / "a_file"
    a_file.write_text("")
    folder = tmp_path / "folder"
    folder.mkdir()
    infinite = SIGNAL.copy()
    infinite[7] = -np.inf
    large = np.where(np.arange(4096) == 9, 1e307, SIGNAL)
    floats_too_large = np.stack([SIGNAL, np.where(np.arange(4096) == 3, 2.0**65, SIGNAL)], axis=1)
    floats = vardel.StreamInfo(channels=2, format=0x010006)
    info = vardel.StreamInfo.double_wav()
    value, file, memory = ((ValueError, vardel.InputError), (OSError, vardel.FileError),
                           (MemoryError, vardel.OutOfMemoryError))
    cases = [
        # name, call, classes, kind, facts
        ("bad number", lambda: vardel.read(str(bad)), value, "not_a_number",
         dict(path=str(bad), line=1, token="x")),
        ("infinite sample", lambda: vardel.decompose(infinite, 4), value, "infinite_sample",
         dict(count=1, sample=7, negative=True)),
        ("sample beyond 2^960", lambda: vardel.decompose(large, 4), value, "sample_too_large",
         dict(count=1, sample=9, value=1e307, holds_floats=False)),
        ("sample beyond 32-bit floats",
         lambda: vardel.check_samples(floats_too_large, floats),
         value, "sample_too_large", dict(count=1, sample=3, channel=2, holds_floats=True)),
        ("too short", lambda: vardel.choose(vardel.decompose(SIGNAL[:100], 4), 0.5), value,
         "too_short", dict(count=100, needed=2048)),
        ("grid text", lambda: vardel._grid.parse_threshold_list("0.5,abc"), value,
         "bad_grid_value", dict(option="--threshold", token="abc")),
        ("negative num_imf", lambda: vardel.decompose(SIGNAL, -1), value, "invalid_argument",
         dict(detail="num_imf must be 0 or more, not -1")),
        ("transposed samples", lambda: vardel.process(np.zeros((2, 44100)), 4, 0.5), value,
         "invalid_argument", {}),
        ("bad option", lambda: vardel.decompose(SIGNAL, 4, dither=-1.0), value,
         "invalid_argument", {}),
        ("missing input", lambda: vardel.read(str(tmp_path / "missing.txt")),
         (FileNotFoundError, vardel.FileError), "cannot_open",
         dict(errno=errno.ENOENT, filename=str(tmp_path / "missing.txt"),
              path=str(tmp_path / "missing.txt"))),
        ("missing sound", lambda: vardel.read(str(tmp_path / "missing.wav")),
         (FileNotFoundError, vardel.FileError), "cannot_open",
         dict(errno=errno.ENOENT, filename=str(tmp_path / "missing.wav"))),
        ("folder as input", lambda: vardel.read(str(folder)),
         (IsADirectoryError, vardel.FileError), "cannot_open",
         dict(errno=errno.EISDIR, filename=str(folder))),
        ("output in a missing folder",
         lambda: vardel.write(str(tmp_path / "no" / "out.wav"), SIGNAL, info),
         (FileNotFoundError, vardel.FileError), "cannot_write",
         dict(errno=errno.ENOENT, filename=str(tmp_path / "no" / "out.wav"))),
        ("output under a file", lambda: vardel.write(str(a_file / "out.wav"), SIGNAL, info),
         (NotADirectoryError, vardel.FileError), "cannot_write",
         dict(errno=errno.ENOTDIR, filename=str(a_file / "out.wav"))),
        ("output over a folder", lambda: vardel.write(str(folder), SIGNAL, info),
         (IsADirectoryError, vardel.FileError), "cannot_write",
         dict(errno=errno.EISDIR, filename=str(folder))),
        ("dump in a missing folder",
         lambda: vardel._api.write_dump(str(tmp_path / "no" / "arquivo.dat"), SIGNAL),
         (FileNotFoundError, vardel.FileError), "cannot_write",
         dict(errno=errno.ENOENT, filename=str(tmp_path / "no" / "arquivo.dat"),
              action="cannot create the dump", detail=os.strerror(errno.ENOENT))),
        ("table beyond memory", lambda: vardel.decompose(SIGNAL, 2**31 - 1), memory,
         "out_of_memory", dict(count=4096, num_imf=2**31 - 1)),
        # The system's reason for a failed write, not libsndfile's text of
        # it: a full disk is ENOSPC, a file size limit EFBIG.
        ("output past the file size limit",
         lambda: _with_file_size_limit(4096, lambda: vardel.write(
             str(tmp_path / "big.wav"), SIGNAL, info)), file, "cannot_write",
         dict(errno=errno.EFBIG, filename=str(tmp_path / "big.wav"))),
    ]
    for name, call, classes, kind, facts in cases:
        with pytest.raises(Exception) as raised:
            call()
        error = raised.value
        assert isinstance(error, vardel.Error), (name, error)
        for cls in classes:
            assert isinstance(error, cls), (name, type(error).__mro__, cls)
        assert error.kind == kind, (name, error.kind)
        assert error.kind in vardel.ERROR_KINDS, name
        assert str(error), name
        for fact, expected in facts.items():
            assert getattr(error, fact) == expected, (name, fact, getattr(error, fact))
        # Only the facts of its kind: no stray attribute of another.
        others = {"line", "token", "count", "sample", "option", "num_imf"} - set(error.facts)
        assert not [a for a in others if hasattr(error, a)], (name, error.facts)
        # Dask and multiprocessing hand exceptions over pickled: the same
        # class, kind and facts come back.
        back = pickle.loads(pickle.dumps(error))
        assert type(back) is type(error) and back.kind == kind and str(back) == str(error), name
        assert all(getattr(back, f) == getattr(error, f) for f in facts), name


def test_a_bad_type_is_a_type_error_not_a_vardel_error():
    for call in (lambda: vardel.decompose(np.zeros(4096, dtype=complex), 4),
                 lambda: vardel.choose("not a decomposition", 0.5),
                 lambda: vardel.read(3.5)):
        with pytest.raises(TypeError) as raised:
            call()
        assert not isinstance(raised.value, vardel.Error)


def test_unpickling_refuses_arrays_other_than_those_pickled():
    """A Decomposition unpickles only from the arrays it was pickled with:
    of their shapes, and with their bytes (its checksum)."""
    d = vardel.decompose(SIGNAL, 4, threads=1)
    fields = list(d.__getstate__())

    def unpickle(state):
        made = vardel.Decomposition.__new__(vardel.Decomposition)
        made.__setstate__(tuple(state))
        return made

    transposed = fields.copy()
    # The same number of IMF samples, laid out as the transposed table.
    transposed[1] = np.ascontiguousarray(d.imfs.T)
    reshaped = fields.copy()
    # The right shape, but the transposed table's values.
    reshaped[1] = np.ascontiguousarray(d.imfs.T).reshape(d.imfs.shape)
    nudged = fields.copy()
    nudged[2] = d.residue.copy()
    nudged[2][17] = np.nextafter(nudged[2][17], np.inf)
    old_form = fields[:5]
    for name, bad, words in [
        ("transposed imfs", transposed, r"imfs of shape \(4096, 4\), not \(4, 4096\)"),
        ("reshaped imfs", reshaped, "differ from those it was pickled with"),
        ("one residue sample changed", nudged, "differ from those it was pickled with"),
        ("no signature", old_form, "not a pickled Decomposition"),
        ("another tag", fields[:5] + [("vardel.Choice",) + tuple(fields[5][1:])],
         "not a pickled Decomposition"),
    ]:
        with pytest.raises(ValueError, match=words):
            unpickle(bad)
            pytest.fail(name)
    assert unpickle(fields) == d


def test_a_decomposition_of_no_imfs_pickles():
    import pickle
    d = vardel.decompose(SIGNAL, 0, threads=1)
    back = pickle.loads(pickle.dumps(d))
    assert back == d and back.imfs.shape == (0, SIGNAL.size)
    np.testing.assert_array_equal(back.residue, d.residue)


def _cut_wav(path, frames, kept):
    """A 16-bit mono WAV announcing `frames` frames that holds only `kept`."""
    info = vardel.StreamInfo(samplerate=8000, channels=1, format=0x010002)
    vardel.write(str(path), 0.1 * np.sin(0.05 * np.arange(frames)), info)
    with open(path, "r+b") as file:
        file.truncate(44 + 2 * kept)


def test_a_file_shorter_than_its_header_warns_in_every_front_end(
        tmp_path, inspect_binary, sweep_binary):
    """The frames read are processed; each front-end says what the header
    announced: a ShortFileWarning in Python, a line on standard error in the
    programs, whose run and outputs are otherwise as for a whole file."""
    cut = tmp_path / "cut.wav"
    _cut_wav(cut, 20000, 4000)
    words = "cut.wav: the header announces 20000 frames but the file holds 4000"
    with pytest.warns(vardel.ShortFileWarning, match=words):
        x, info = vardel.read(cut)
    assert x.shape == (4000, 1) and info.frames == 4000
    with pytest.warns(vardel.ShortFileWarning, match=words):
        vardel.sweep(cut, [(4, 0.5)])
    import subprocess

    for command in ([sweep_binary, "--num-imf", "4", "--threshold", "0.5", cut, tmp_path / "grid"],
                    [inspect_binary, cut, "4", "0.5", tmp_path / "report"]):
        done = subprocess.run(list(map(str, command)), capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert f"warning: {tmp_path}/{words}" in done.stderr, done.stderr
    # The batch: a line on standard error and the summary's warnings column.
    import csv
    import sys

    done = subprocess.run([sys.executable, "-m", "vardel.batch", "--num-imf", "4", "--threshold",
                           "0.5", "--workers", "1", "--out", "batch", "cut.wav"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert f"vardel-batch: warning: cut.wav: {tmp_path}/{words}" in done.stderr, done.stderr
    with open(tmp_path / "batch" / "summary.csv", newline="") as handle:
        (row,) = list(csv.DictReader(handle))
    assert row["status"] == "ok" and row["warnings"].startswith(f"{tmp_path}/{words}"), row


def test_a_named_pipe_libsndfile_refuses_is_not_waited_on(tmp_path, vardel_binary, inspect_binary,
                                                          sweep_binary):
    """After libsndfile refuses a named pipe's content, its reason comes from
    the open descriptor: nothing opens the pipe again and waits for a writer
    that has gone."""
    import os
    import subprocess
    import sys

    module = [sys.executable, "-c", "import sys, vardel; vardel.read(sys.argv[1])"]
    for name, command in [
        ("Vardel", [vardel_binary, "{}", "out.wav", "4", "0.5", "off"]),
        ("vardel-sweep", [sweep_binary, "--num-imf", "4", "--threshold", "0.5", "{}", "grid"]),
        ("vardel-inspect", [inspect_binary, "{}", "4", "0.5", "report"]),
        ("module", module + ["{}"]),
    ]:
        fifo = tmp_path / f"{name}.wav"
        os.mkfifo(fifo)
        argv = [str(fifo) if word == "{}" else str(word) for word in command]
        writer = subprocess.Popen(["sh", "-c", 'printf "plain text, no sound\\n" > "$1"', "sh",
                                   str(fifo)])
        try:
            done = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{name} still waits on the named pipe after 20 s")
        finally:
            writer.kill()
            writer.wait()
        assert done.returncode != 0, (name, done.stdout, done.stderr)
        assert str(fifo) in done.stdout + done.stderr, (name, done.stdout, done.stderr)


def test_a_nan_threshold_is_taken_with_a_warning():
    d = vardel.decompose(SIGNAL, 5, threads=1)
    with pytest.warns(UserWarning, match="threshold is NaN: no exponent exceeds it"):
        r = vardel.choose(d, float("nan"))
    assert r.hits == 0
    with pytest.warns(UserWarning, match="threshold is NaN"):
        vardel.process(SIGNAL, 5, np.nan, threads=1)


def test_paths_of_every_kind_reach_the_file(tmp_path):
    """str, bytes and os.PathLike alike, and names that are no UTF-8 text
    (bytes, or str as os.fsdecode gives them) reach the file unchanged."""
    import os

    info = vardel.StreamInfo.double_wav()
    odd = os.fsencode(tmp_path) + b"/caf\xe9.wav"
    for path in (tmp_path / "plain.wav", odd, os.fsdecode(odd)):
        vardel.write(path, SIGNAL, info)
        x, _ = vardel.read(path)
        np.testing.assert_array_equal(x[:, 0], SIGNAL)
        rows = vardel.sweep(path, [(4, 0.5)], threads=1)
        assert rows[0].file == "k4_t0.5.wav"
    assert os.path.exists(odd)
    assert vardel._grid.grid_file_name(4, 0.5, tmp_path / "x.wav.flac") == "k4_t0.5.flac"
    with pytest.raises(FileNotFoundError) as raised:
        vardel.read(os.fsencode(tmp_path) + b"/missing\xff.wav")
    assert raised.value.filename == os.fsdecode(os.fsencode(tmp_path) + b"/missing\xff.wav")
    with pytest.raises(ValueError, match="is not a number"):
        (tmp_path / os.fsdecode(b"bad\xfe.txt")).write_text("1 x\n")
        vardel.read(os.fsencode(tmp_path) + b"/bad\xfe.txt")


def test_a_write_the_system_refuses_keeps_its_errno(tmp_path):
    """A write libsndfile could not finish raises the system's errno and
    reason (EFBIG here, ENOSPC on a full disk), not EIO with libsndfile's
    "System error" text, and names the output."""
    import subprocess
    import sys

    script = ("import resource, signal, sys, numpy as np, vardel\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))\n"
              "try:\n"
              "    vardel.write(sys.argv[1], np.zeros(100000), vardel.StreamInfo.double_wav())\n"
              "except OSError as error:\n"
              "    print(error.errno, error.filename, error.strerror, sep='|')\n")
    target = tmp_path / "big.wav"
    done = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True,
                          text=True, timeout=60)
    number, filename, reason = done.stdout.strip().split("|")
    assert int(number) == errno.EFBIG, done.stdout + done.stderr
    assert filename == str(target)
    assert reason.endswith("cannot write the output: File too large"), reason
    assert not target.exists() and list(tmp_path.iterdir()) == []


def test_every_kind_of_the_library_has_its_row():
    """The package's table names every kind the library's ErrorKind has, so
    that a kind added there gets its class and facts rather than the
    fallback's."""
    import pathlib
    import re

    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "vardel" /
              "error.hpp").read_text()
    body = re.search(r"enum class ErrorKind \{(.*?)\};", header, re.DOTALL).group(1)
    kinds = set(re.findall(r"^\s*([a-z_]+),", re.sub(r"//[^\n]*", "", body), re.MULTILINE))
    assert kinds and kinds == vardel.ERROR_KINDS, kinds ^ vardel.ERROR_KINDS
