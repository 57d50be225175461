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
