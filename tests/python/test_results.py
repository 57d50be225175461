"""The module's results against the programs' own output files, bit for bit."""

import csv
import gc
import math
import re

import numpy as np
import pytest

import vardel


def bits(array):
    """The bit patterns, so that NaN equals NaN and -0 differs from +0."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def assert_same_bits(expected, actual):
    expected, actual = bits(expected), bits(actual)
    assert expected.shape == actual.shape
    differ = np.flatnonzero(expected != actual)
    assert differ.size == 0, f"first difference at index {differ[0]}"


def printed_averages(stdout):
    key = "Valor medio da primeira IMF extraida: "
    return [line[len(key):] for line in stdout.split("\n") if line.startswith(key)]


def as_vardel_prints(value):
    """A double as the program's stream prints it: six significant digits."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return f"{value:g}"


@pytest.mark.parametrize("num_imf,threshold", [(6, "0.3"), (8, "0.5"), (10, "0.7"), (4, "0.5")])
def test_grid_from_one_decomposition_equals_runs_on_a_recording(
        examples_dir, vardel_binary, run_program, tmp_path, num_imf, threshold):
    recording = examples_dir / "tones.wav"
    x, info = vardel.read(str(recording))
    d = vardel.decompose(x[:, 0], num_imf=10)
    r = vardel.choose(d, threshold=float(threshold), num_imf=num_imf)

    done, folder = run_program(vardel_binary, recording, "out.wav", num_imf, threshold)
    assert done.returncode == 0, done.stderr
    expected, expected_info = vardel.read(str(folder / "out.wav"))
    assert expected_info == info
    mine = tmp_path / "mine.wav"
    assert vardel.write(str(mine), r.output, info) == 0
    actual, _ = vardel.read(str(mine))
    assert_same_bits(expected, actual)
    assert mine.read_bytes() == (folder / "out.wav").read_bytes()
    assert printed_averages(done.stdout) == [as_vardel_prints(r.average_cut_imf)]


def test_exact_runs(golden_dir):
    runs = golden_dir / "runs"
    with open(runs / "cases.tsv", newline="") as table:
        cases = list(csv.DictReader(table, delimiter="\t"))
    assert cases
    for case in cases:
        arguments = case["arguments_after_paths"].split()
        x, info = vardel.read(str(runs / case["input"]))
        assert (info.format, info.samplerate, info.channels) == (0x010007, 44100, 1)
        d = vardel.decompose(x[:, 0], int(arguments[0]))
        r = vardel.choose(d, float(arguments[1]))
        expected = np.fromfile(runs / f"{case['name']}.output.f64", dtype="<f8")
        assert_same_bits(expected, r.output)


def test_windows_equal_vardel_inspect(examples_dir, inspect_binary, run_program):
    recording = examples_dir / "tones.wav"
    done, folder = run_program(inspect_binary, recording, 9, "0.6", "report")
    assert done.returncode == 0, done.stderr
    with open(folder / "report" / "windows.csv", newline="") as table:
        rows = list(csv.DictReader(table))
    x, _ = vardel.read(str(recording))
    r = vardel.choose(vardel.decompose(x[:, 0], 9), 0.6)
    assert r.windows == len(rows) == vardel.window_count(x.shape[0])
    assert r.exponents.shape == (len(rows), 6)
    listed = np.array([[float(row[f"H_imf{k}"]) for k in range(4, 10)] for row in rows])
    assert_same_bits(listed, r.exponents)
    assert r.cut_imf.tolist() == [int(row["cut_imf"]) for row in rows]
    assert r.hit.tolist() == [row["hit"] == "1" for row in rows]
    assert r.hits == int(r.hit.sum())


def test_arrays_are_shared_not_copied():
    rng = np.random.default_rng(4)
    x = rng.standard_normal(8192)
    d = vardel.decompose(x, 6)
    imfs = d.imfs
    assert imfs.shape == (6, 8192) and imfs.dtype == np.float64
    assert imfs.flags.c_contiguous and not imfs.flags.writeable
    # Every access is a view of the same table, kept alive by the array.
    assert np.shares_memory(imfs, d.imfs)
    residue = d.residue
    del d
    gc.collect()
    assert_same_bits(x - imfs[0] - imfs[1] - imfs[2] - imfs[3] - imfs[4] - imfs[5], residue)


@pytest.mark.parametrize("convert", [
    lambda x: x[::2].copy(),
    lambda x: x[::2],
    lambda x: list(x[::2]),
    lambda x: np.asfortranarray(np.stack([x[::2], x[::2]]))[0],
    lambda x: x[::2].astype(np.float32).astype(np.float64),
])
def test_any_array_numpy_turns_into_float64(convert):
    x = np.random.default_rng(5).standard_normal(2 * 4096)
    reference = vardel.decompose(np.ascontiguousarray(convert(x), dtype=np.float64), 5)
    d = vardel.decompose(convert(x), 5)
    assert_same_bits(reference.imfs, d.imfs)
    assert_same_bits(vardel.choose(reference, 0.5).output, vardel.choose(d, 0.5).output)


def test_integer_samples_and_higuchi_and_hurst():
    x = (np.random.default_rng(6).standard_normal(4096) * 1000).astype(np.int16)
    d = vardel.decompose(x, 6)
    assert_same_bits(x.astype(np.float64), d.input)
    assert d.iterations.dtype == np.int32 and d.iterations.shape == (6,)
    r = vardel.choose(d, 0.5)
    # The walk's exponents are 2 + Higuchi's slope of each window.
    for window in range(r.windows):
        for candidate in range(3):
            start = window * vardel.WINDOW_HOP
            row = d.imfs[3 + candidate, start:start + vardel.WINDOW_LENGTH]
            assert bits(2.0 + vardel.higuchi(row)) == bits(r.exponents[window, candidate])
    assert math.isnan(vardel.higuchi(np.zeros(20)))
    assert vardel.higuchi(np.zeros(2048)) == 0.0
    assert math.isfinite(vardel.hurst_emd(d, 1, 6))
    assert math.isnan(vardel.hurst_emd(d, 3, 3))


def test_mean_period_is_the_sines_and_the_figures():
    n = np.arange(4000)
    sine = np.sin(2 * np.pi * (n / 25.0 + 0.05))
    p = vardel.mean_period(sine, 8000)
    assert p.zero_crossings == 320
    # Linear interpolation places each crossing within the sine's curvature.
    assert abs(p.samples - 25.0) < 1e-3 and abs(p.hertz - 320.0) < 1e-2
    # Without a sample rate the period alone; integer and list rows are taken too.
    q = vardel.mean_period([3, -1, 1, -3])
    assert (q.zero_crossings, q.samples) == (3, 1.5) and math.isnan(q.hertz)
    none = vardel.mean_period(np.zeros(100), 44100)
    assert none.zero_crossings == 0 and math.isnan(none.samples) and math.isnan(none.hertz)
    assert "zero_crossings=3" in repr(q)


def test_dump_equals_vardels(examples_dir, vardel_binary, run_program, tmp_path):
    recording = examples_dir / "tones.wav"
    done, folder = run_program(vardel_binary, recording, "out.wav", 4, "0.5", "off")
    assert done.returncode == 0, done.stderr
    x, _ = vardel.read(str(recording))
    vardel._api.write_dump(str(tmp_path / "dump.dat"), x.ravel())
    assert (tmp_path / "dump.dat").read_bytes() == (folder / "arquivo.dat").read_bytes()


def test_every_public_name_is_documented_and_typed():
    import pathlib
    stubs = (pathlib.Path(vardel.__file__).parent / "__init__.pyi").read_text()
    for name in vardel.__all__:
        assert re.search(rf"^(def {name}\(|class {name}\b|{name}: )", stubs, re.MULTILINE), name
        if not name.isupper() and name != "__version__":
            assert (getattr(vardel, name).__doc__ or "").strip(), name
