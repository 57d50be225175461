"""A table beyond the memory the process can count on lives in a scratch
file: the module's arrays are read-only maps of it, with the bits of the
table in memory."""

import os

import numpy as np
import pytest

import vardel

SAMPLES = 50_000
NUM_IMF = 7
SIGNAL = np.random.default_rng(11).standard_normal(SAMPLES)


def spill_limit(num_imf, samples, keeps_input):
    """A limit the decomposition with its table does not fit in, and the one
    without it does (the library's rule: 8 bytes a value, 5 doubles a sample
    of work; 44.5 bytes a sample with the table on file, 8 more to keep the
    input)."""
    whole = (num_imf + 5) * 8 * samples
    spilled = (44.5 + (8 if keeps_input else 0)) * samples
    assert spilled < whole
    return str(int((whole + spilled) / 2))


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


@pytest.fixture
def in_memory():
    return vardel.decompose(SIGNAL, NUM_IMF)


@pytest.fixture
def on_file(tmp_path, monkeypatch):
    monkeypatch.setenv("VARDEL_MEMORY_LIMIT", spill_limit(NUM_IMF, SAMPLES, True))
    monkeypatch.setenv("VARDEL_SCRATCH", str(tmp_path))
    d = vardel.decompose(SIGNAL, NUM_IMF)
    monkeypatch.delenv("VARDEL_MEMORY_LIMIT")
    assert os.listdir(tmp_path) == []  # the file has no name
    return d


def test_the_rows_are_read_only_maps_with_the_in_memory_bits(in_memory, on_file):
    assert not in_memory.on_file
    assert on_file.on_file
    assert not on_file.imfs.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        on_file.imfs[0, 0] = 1.0
    for name in ("imfs", "residue", "input"):
        np.testing.assert_array_equal(bits(getattr(in_memory, name)),
                                      bits(getattr(on_file, name)), err_msg=name)
    np.testing.assert_array_equal(in_memory.iterations, on_file.iterations)


@pytest.mark.parametrize("num_imf", [NUM_IMF, 5])
def test_every_choice_is_the_in_memory_one(in_memory, on_file, num_imf):
    a = vardel.choose(in_memory, 0.6, num_imf=num_imf)
    b = vardel.choose(on_file, 0.6, num_imf=num_imf)
    for name in ("output", "exponents", "cut_imf"):
        np.testing.assert_array_equal(bits(getattr(a, name).astype(np.float64)),
                                      bits(getattr(b, name).astype(np.float64)), err_msg=name)


def test_a_map_outlives_its_decomposition(on_file, in_memory):
    rows = on_file.imfs
    del on_file
    np.testing.assert_array_equal(bits(rows), bits(in_memory.imfs))


def test_process_spills_each_channel_with_the_same_bits(tmp_path, monkeypatch):
    stereo = np.stack([SIGNAL, SIGNAL[::-1]], axis=1)
    expected, _ = vardel.process(stereo, num_imf=NUM_IMF, threshold=0.6)
    monkeypatch.setenv("VARDEL_MEMORY_LIMIT", spill_limit(NUM_IMF, SAMPLES, True))
    monkeypatch.setenv("VARDEL_SCRATCH", str(tmp_path))
    got, _ = vardel.process(stereo, num_imf=NUM_IMF, threshold=0.6)
    np.testing.assert_array_equal(bits(expected), bits(got))
    assert os.listdir(tmp_path) == []


def test_a_folder_that_cannot_take_the_file_raises(tmp_path, monkeypatch):
    monkeypatch.setenv("VARDEL_MEMORY_LIMIT", spill_limit(NUM_IMF, SAMPLES, True))
    missing = tmp_path / "none"
    monkeypatch.setenv("VARDEL_SCRATCH", str(missing))
    with pytest.raises(MemoryError, match=f"the table's scratch file in {missing} failed: "
                                          "No such file or directory"):
        vardel.decompose(SIGNAL, NUM_IMF)
