"""The noise scripts/measure-method.py measures the method on: its fractional
Gaussian noise has the autocovariance it is meant to have, and the window
estimator reads it as docs/method.md says."""

import pathlib
import runpy
import types

import numpy as np
import pytest

import vardel


@pytest.fixture(scope="module")
def measure():
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "measure-method.py"
    # The script's functions, without running its command line.
    return types.SimpleNamespace(**runpy.run_path(str(script), run_name="measure_method"))


@pytest.mark.parametrize("hurst", [0.2, 0.5, 0.8])
def test_fgn_has_the_autocovariance_of_its_hurst_exponent(measure, hurst):
    rng = np.random.default_rng(7)
    x = np.concatenate([measure.fgn(4096, hurst, rng) for _ in range(64)])
    x = x.reshape(64, 4096)
    for lag in (1, 2, 10):
        expected = 0.5 * ((lag + 1) ** (2 * hurst) - 2 * lag ** (2 * hurst)
                          + (lag - 1) ** (2 * hurst))
        measured = np.mean(x[:, lag:] * x[:, :-lag])
        assert abs(measured - expected) < 0.02, (lag, measured, expected)
    assert abs(np.var(x) - 1.0) < 0.03


@pytest.mark.parametrize("hurst,low,high", [(0.3, 0.27, 0.32), (0.8, 0.72, 0.78)])
def test_window_estimator_reads_fgn_as_documented(measure, hurst, low, high):
    # docs/method.md: 0.296 for H = 0.3 and 0.748 for H = 0.8 (sd 0.04-0.05,
    # so 200 windows put the mean within about 0.01).
    rng = np.random.default_rng(11)
    mean = np.mean([2.0 + vardel.higuchi(measure.fgn(2048, hurst, rng)) for _ in range(200)])
    assert low < mean < high


def test_the_comparison_runs_on_a_short_case(measure):
    """`cases` on 1.5 s of one voice, one draw: every method a row, every case
    a column, the best-of column labelled as chosen against the clean signal,
    and the high-pass baselines doing what a high-pass does to a drift."""
    import os
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "measure-method.py"
    done = subprocess.run([sys.executable, str(script), "cases", os.environ["VARDEL_BUILD_DIR"],
                           "--seconds", "1.5", "--draws", "1", "--voices", "1"],
                          capture_output=True, text=True, timeout=300, check=True)
    table = [line for line in done.stdout.splitlines() if line.startswith("| ")]
    header, rows = table[0], table[1:]
    columns = [c.strip() for c in header.strip("|").split("|")][1:]
    assert columns == ["50 Hz hum, 0.15", "120 Hz hum, 0.1", "0.5 Hz drift, 0.2", "babble, 0 dB",
                       "clean (against the input)"]
    labels = [row.strip("|").split("|")[0].strip() for row in rows]
    assert labels == [label for _, label in measure.METHODS]
    assert sum("chosen against the clean signal" in label for label in labels) == 2
    values = {label: [c.strip() for c in row.strip("|").split("|")[1:]]
              for label, row in zip(labels, rows)}
    butter = dict(zip(columns, values[measure.METHODS[-2][1]]))
    drift_in = dict(zip(columns, values[measure.METHODS[0][1]]))["0.5 Hz drift, 0.2"]
    assert float(butter["0.5 Hz drift, 0.2"]) > float(drift_in) + 10
    assert "which a user does not have" in done.stdout


def test_help_says_what_each_table_is():
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "measure-method.py"
    done = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True,
                          check=True)
    for word in ("cases", "silence", "stoprules", "bias", "exponents", "--seconds", "--draws"):
        assert word in done.stdout


def test_the_numpy_estimator_is_the_librarys(measure):
    rng = np.random.default_rng(3)
    for hurst in (0.3, 0.9):
        window = measure.fgn(2048, hurst, rng)
        assert abs(measure.higuchi_numpy(window) - vardel.higuchi(window)) < 1e-9


def test_the_numpy_sifting_under_a_fixed_count_halves_the_frequency(measure):
    rng = np.random.default_rng(5)
    imfs, iterations = measure.numpy_emd(rng.standard_normal(4096), 5, "fixed", 10)
    assert iterations == [10] * 5
    periods = [vardel.mean_period(row).samples for row in imfs]
    ratios = np.array(periods[1:]) / np.array(periods[:-1])
    assert np.all((1.6 < ratios) & (ratios < 2.5)), ratios
