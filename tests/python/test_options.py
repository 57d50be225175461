"""The options that change a result, through the module: each off by default
and then Vardel's bits; the dither reproducible per channel and thread
count; the cross-fade and the residue the same through choose, rebuild and
process; the arguments checked; and SilenceWarning on exact silence."""

import warnings

import numpy as np
import pytest

import vardel
import vardel._grid


def signal(n, seed=1):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return (np.sin(2 * np.pi * t / 37) + 0.6 * np.sin(2 * np.pi * t / 700)
            + 0.2 * rng.standard_normal(n))


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    assert a.shape == b.shape
    differ = np.flatnonzero(a.view(np.uint64) != b.view(np.uint64))
    assert differ.size == 0, f"first difference at index {differ[0]}"


def test_off_is_the_plain_call_bit_for_bit():
    x = np.stack([signal(6000, 1), signal(6000, 2)], axis=1)
    plain, plain_choices = vardel.process(x, 6, 0.5)
    off, off_choices = vardel.process(x, 6, 0.5, dither=0.0, seed=99, crossfade=0,
                                      keep_residue=True)
    same_bits(plain, off)
    d = vardel.decompose(x[:, 0], 6, seed=5)
    same_bits(d.imfs, vardel.decompose(x[:, 0], 6).imfs)
    assert len(plain_choices) == len(off_choices) == 2
    same_bits(vardel.choose(d, 0.5, crossfade=0, keep_residue=True).output, plain[:, 0])


def test_the_dither_is_the_documented_noise_per_channel_on_any_thread_count():
    x = np.stack([signal(5000, 3), signal(5000, 4)], axis=1)
    one, _ = vardel.process(x, 6, 0.5, threads=1, dither=0.01, seed=7)
    eight, _ = vardel.process(x, 6, 0.5, threads=8, dither=0.01, seed=7)
    same_bits(one, eight)
    other, _ = vardel.process(x, 6, 0.5, dither=0.01, seed=8)
    assert not np.array_equal(one, other)
    for c in range(2):
        d = vardel.decompose(x[:, c], 6, dither=0.01, seed=7, channel=c, threads=3)
        same_bits(d.input, x[:, c] + 0.01 * vardel.dither_noise(5000, 7, c))
        same_bits(vardel.choose(d, 0.5).output, one[:, c])
    # The first values, as the library pins them.
    assert vardel.dither_noise(2, 0, 0).tolist() == [float.fromhex("0x1.ff38618f51e98p-1"),
                                                     float.fromhex("-0x1.dac331a6bb70fp-1")]


def test_crossfade_and_residue_agree_through_choose_rebuild_and_process():
    x = signal(12000, 5) + 0.3 + 2e-5 * np.arange(12000)
    d = vardel.decompose(x, 8)
    for threshold in (0.3, 0.7):
        r = vardel.choose(d, threshold, crossfade=300, keep_residue=False)
        same_bits(vardel.rebuild(d, r.cut_imf, crossfade=300, keep_residue=False), r.output)
        y, _ = vardel.process(x, 8, threshold, crossfade=300, keep_residue=False)
        same_bits(y, r.output)
        # Without the residue, the output is the kept IMFs' sum alone.
        removed = x - r.output
        assert abs(np.mean(removed)) > 0.2  # the offset and the drift went


@pytest.mark.parametrize("call,error", [
    (lambda x, d: vardel.process(x, 4, 0.5, dither=-0.1), ValueError),
    (lambda x, d: vardel.process(x, 4, 0.5, dither=float("nan")), ValueError),
    (lambda x, d: vardel.decompose(x, 4, seed=-1), ValueError),
    (lambda x, d: vardel.decompose(x, 4, seed=2**64), ValueError),
    (lambda x, d: vardel.decompose(x, 4, seed=1.5), TypeError),
    (lambda x, d: vardel.choose(d, 0.5, crossfade=1025), ValueError),
    (lambda x, d: vardel.rebuild(d, [4, 4, 4], crossfade=-1), ValueError),
    (lambda x, d: vardel.choose(d, 0.5, keep_residue=1), TypeError),
    (lambda x, d: vardel.process(x, 4, 0.5, crossfade="8"), TypeError),
])
def test_bad_options_are_refused_naming_them(call, error):
    x = signal(4096)
    d = vardel.decompose(x, 4)
    with pytest.raises(error):
        call(x, d)


def test_names_and_words():
    assert vardel._grid.grid_file_name(8, 0.5, "a.wav", dither=1e-3, seed=7, crossfade=256,
                                       keep_residue=False) == "k8_t0.5_d0.001s7_x256_nores.wav"
    assert vardel._grid.grid_file_name(8, 0.5, "a.wav", seed=7) == "k8_t0.5.wav"
    assert vardel.method_options_text(crossfade=64) == "cross-fade 64 samples"
    assert vardel.method_options_text() == "none"


def with_zeros(n, runs, seed=1):
    x = signal(n, seed)
    for start, length in runs:
        x[start:start + length] = 0.0
    return x


# 40960 samples: 5 % is 2048.
SILENCE = [
    ("at the bound", [(5000, 2048)], [True]),
    ("a sample short", [(5000, 2047)], [False]),
    ("two runs of 1024", [(0, 1024), (39936, 1024)], [True]),
    ("runs of 1023", [(at, 1023) for at in range(0, 40960, 2048)], [False]),
]


@pytest.mark.parametrize("name,runs,warned", SILENCE, ids=[c[0] for c in SILENCE])
def test_silence_warning_at_the_bound(name, runs, warned):
    x = with_zeros(40960, runs)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        y, _ = vardel.process(x, 4, 0.5)
        plain = vardel.choose(vardel.decompose(x, 4), 0.5).output
    silence = [w for w in caught if issubclass(w.category, vardel.SilenceWarning)]
    assert len(silence) == 2 * sum(warned), [str(w.message) for w in caught]
    if silence:
        assert "channel 1: 5.0 % of the samples" in str(silence[0].message)
        assert "dither" in str(silence[0].message)
        assert "docs/method.md" in str(silence[0].message)
    # The output is the plain run's either way.
    same_bits(y, plain)


def test_silence_warning_names_each_channel_and_a_dither_silences_it():
    x = np.stack([with_zeros(40960, [(0, 1000)]), with_zeros(40960, [(100, 4096)]),
                  with_zeros(40960, [(100, 30000)])], axis=1)
    facts = vardel.exact_silence(x)
    assert [f.warn for f in facts] == [False, True, True]
    assert facts[2].silent == 30000 and facts[2].runs == 1 and facts[2].longest == 30000
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vardel.process(x, 4, 0.5)
        vardel.decompose(x[:, 1], 4)
    texts = [str(w.message) for w in caught if issubclass(w.category, vardel.SilenceWarning)]
    assert [t.split(":")[0] for t in texts] == ["channel 2", "channel 3", "channel 1"]
    with warnings.catch_warnings():
        warnings.simplefilter("error", vardel.SilenceWarning)
        vardel.process(x, 4, 0.5, dither=1e-3)
