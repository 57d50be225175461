#!/usr/bin/python3
"""Measures what Vardel's method does and prints the tables of the README and
docs/method.md as Markdown.

    scripts/measure-method.py cases [BUILD]       the README's "what to expect":
                                                  Vardel, its options and two
                                                  high-pass filters, over draws
    scripts/measure-method.py silence [BUILD]     where the low-frequency energy
                                                  comes from; the threshold in Hz
    scripts/measure-method.py stoprules [BUILD]   the period ratio under three stop rules
    scripts/measure-method.py bias [BUILD]        the window estimator's bias, cause by cause
    scripts/measure-method.py exponents [BUILD]   the exponents' tables of docs/method.md

BUILD is a build folder holding python/vardel (default build/release; build
the module with `cmake --build build/release --target vardel_python`). All
need numpy; "cases" and "silence" also espeak-ng, and "cases" sox and scipy
(Debian: espeak-ng, sox, python3-scipy); "cases" takes about a minute,
"exponents" about 35 s on four threads (OMP_NUM_THREADS=4), or a few seconds
with MEASURE_QUICK=1, which takes fewer windows and records. Every signal is
generated from fixed seeds, so a second run prints the same tables.
"""

import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_module(build):
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    import vardel  # noqa: PLC0415 (the build folder is known only here)

    return vardel


# ---------------------------------------------------------------- signals


def fgn(n, hurst, rng):
    """Exact fractional Gaussian noise of n samples and unit variance
    (Davies and Harte 1987): the autocovariance embedded in a circulant of
    2n, whose eigenvalues an FFT gives, coloured complex Gaussian noise, and
    the real part of its transform."""
    k = np.arange(n + 1, dtype=float)
    two_h = 2.0 * hurst
    gamma = 0.5 * (np.abs(k + 1) ** two_h - 2.0 * k**two_h + np.abs(k - 1) ** two_h)
    row = np.concatenate([gamma, gamma[-2:0:-1]])  # 2n values
    eigen = np.fft.fft(row).real
    if eigen.min() < -1e-9 * eigen.max():
        raise ValueError(f"circulant embedding not positive for H = {hurst}")
    eigen = np.clip(eigen, 0.0, None)
    m = row.size
    w = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    y = np.fft.fft(np.sqrt(eigen / m) * w)
    return y.real[:n]


def snr_db(clean, other):
    return 10.0 * math.log10(np.sum(clean**2) / np.sum((other - clean) ** 2))


def snr_text(clean, other, head):
    """The SNR over the whole signal, and over its first `head` samples when
    the end (the tail's swing over the final pause) changes it."""
    whole = snr_db(clean, other)
    before = snr_db(clean[:head], other[:head])
    if abs(before - whole) < 0.5:
        return f"{whole:+.1f} dB"
    return f"{whole:+.1f} dB ({before:+.1f} dB without the last 0.5 s)"


def amplitude_at(x, frequency, samplerate, mask=None):
    """The amplitude of the sine of `frequency` in x (over the samples of
    `mask`), by correlation with it over whole periods of the stretch."""
    t = np.arange(x.size) / samplerate
    phasor = np.exp(-2j * np.pi * frequency * t)
    if mask is None:
        mask = np.ones(x.size, dtype=bool)
    return 2.0 * abs(np.sum(x[mask] * phasor[mask])) / np.count_nonzero(mask)


def low_share_db(x, samplerate, below):
    """The share of x's energy below `below` Hz, in dB."""
    spectrum = np.abs(np.fft.rfft(x)) ** 2
    freqs = np.fft.rfftfreq(x.size, 1.0 / samplerate)
    return 10.0 * math.log10(spectrum[freqs < below].sum() / spectrum.sum())


def espeak(text, path, voice="en", speed=160):
    subprocess.run(
        ["espeak-ng", "-v", voice, "-s", str(speed), "-w", str(path), text],
        check=True,
        stdout=subprocess.DEVNULL,
    )


# ---------------------------------------------------------------- cases

SENTENCE = "Speech recordings end in digital silence. The quick brown fox jumps over the lazy dog."
VOICES = (("en", 160), ("en+f3", 150))
BABBLE = [
    ("en-us", 175, "Engineers decompose recordings into modes of oscillation every morning."),
    ("en+f3", 150, "A persistent drift hides beneath the voice of the speaker in the hall."),
    ("en-gb-scotland", 165, "Windows of two thousand samples walk along the signal one by one."),
    ("en+m3", 185, "The threshold decides which of the slow parts are taken out at last."),
]
GRID_IMFS = (6, 8, 10, 12)
GRID_THRESHOLDS = (0.3, 0.5, 0.7, 0.9)
DITHER = 1e-3
CROSSFADE = 256
# The rows of the table: what is run on each draw.
METHODS = (
    ("input", "the input itself"),
    ("vardel", "Vardel, `num_IMF` 10, threshold 0.5"),
    ("dither", f"… with a dither of {DITHER:g} rms"),
    ("crossfade", f"… with a cross-fade of {CROSSFADE} samples"),
    ("residue", "… with the residue dropped"),
    ("all", "… with all three"),
    ("best", "best of 16 settings, chosen against the clean signal"),
    ("best_all", "best of 16 settings with all three, chosen against the clean signal"),
    ("sox", "`sox highpass 80` (two poles, one pass)"),
    ("butter", "Butterworth high-pass, 4th order, 70 Hz, zero phase (scipy)"),
    ("butter150", "the same at 150 Hz"),
)


def speech_of(vardel, work, voice, speed, seconds, rate=None):
    path = work / f"speech_{voice}.wav"
    espeak(SENTENCE, path, voice, speed)
    if rate:
        # espeak-ng speaks at 22,050 Hz; sox resamples (its default, high quality).
        resampled = work / f"speech_{voice}_{rate}.wav"
        subprocess.run(["sox", "-V1", str(path), "-r", str(rate), str(resampled)], check=True)
        path = resampled
    speech, info = vardel.read(str(path))
    speech = speech[:, 0]
    if seconds:
        speech = speech[: int(seconds * info.samplerate)]
    return speech, info.samplerate


def babble_of(vardel, work, n, shift):
    babble = np.zeros(n)
    for i, (voice, speed, text) in enumerate(BABBLE):
        path = work / f"babble{i}.wav"
        if not path.exists():
            espeak(text, path, voice, speed)
        other, _ = vardel.read(str(path))
        babble += np.roll(np.resize(other[:, 0], n), 3000 * i + shift)
    return babble


def sox_highpass(vardel, work, x, fs, frequency=80):
    source, target = work / "hp_in.wav", work / "hp_out.wav"
    vardel.write(str(source), x, samplerate=fs, encoding="DOUBLE")
    subprocess.run(["sox", "-V1", str(source), str(target), "highpass", str(frequency)],
                   check=True)
    y, _ = vardel.read(str(target))
    return y[:, 0]


def butter_highpass(x, fs, frequency=70, order=4):
    from scipy import signal  # noqa: PLC0415 (only this column needs scipy)

    sos = signal.butter(order, frequency, btype="highpass", fs=fs, output="sos")
    return signal.sosfiltfilt(sos, x)


def best_of_grid(vardel, d, clean, **options):
    return max(snr_db(clean, vardel.choose(d, threshold=t, num_imf=k, **options).output)
               for k in GRID_IMFS for t in GRID_THRESHOLDS)


def draw_scores(vardel, work, noisy, clean, fs, seed):
    """Every method's SNR (dB) on one draw, against the clean signal."""
    import warnings  # noqa: PLC0415

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vardel.SilenceWarning)  # the point of the comparison
        d = vardel.decompose(noisy, max(GRID_IMFS))
    dd = vardel.decompose(noisy, max(GRID_IMFS), dither=DITHER, seed=seed)
    all_three = dict(crossfade=CROSSFADE, keep_residue=False)
    return {
        "input": snr_db(clean, noisy) if clean is not noisy else math.nan,
        "vardel": snr_db(clean, vardel.choose(d, 0.5, 10).output),
        "dither": snr_db(clean, vardel.choose(dd, 0.5, 10).output),
        "crossfade": snr_db(clean, vardel.choose(d, 0.5, 10, crossfade=CROSSFADE).output),
        "residue": snr_db(clean, vardel.choose(d, 0.5, 10, keep_residue=False).output),
        "all": snr_db(clean, vardel.choose(dd, 0.5, 10, **all_three).output),
        "best": best_of_grid(vardel, d, clean),
        "best_all": best_of_grid(vardel, dd, clean, **all_three),
        "sox": snr_db(clean, sox_highpass(vardel, work, noisy, fs)),
        "butter": snr_db(clean, butter_highpass(noisy, fs)),
        "butter150": snr_db(clean, butter_highpass(noisy, fs, 150)),
    }


def spread(values):
    """Median and range of several draws, as the tables show them."""
    values = np.asarray(values)
    if values.size == 1:
        return f"{values[0]:+.1f}"
    return f"{np.median(values):+.1f} [{values.min():+.1f}, {values.max():+.1f}]"


def case_disturbances(vardel, work, n, fs, k):
    """Draw k's disturbance of each case: the hum's and the drift's phase, the
    babble's offset, all from k."""
    t = np.arange(n) / fs
    phase = 2 * np.pi * (0.15 + 0.37 * k)
    babble = babble_of(vardel, work, n, 5000 * k)
    return {
        "50 Hz hum, 0.15": 0.15 * np.sin(2 * np.pi * 50.0 * t + phase),
        "120 Hz hum, 0.1": 0.1 * np.sin(2 * np.pi * 120.0 * t + phase),
        "0.5 Hz drift, 0.2": 0.2 * np.sin(2 * np.pi * 0.5 * t + phase),
        "babble, 0 dB": babble,
        "clean (against the input)": np.zeros(n),
    }


def cases(vardel, seconds=None, draws=2, voices=len(VOICES), rate=None):
    """The comparison table: rows the methods, columns the cases, each cell
    the median and range of the SNR (dB) over voices x draws."""
    scores = {}
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        for v, (voice, speed) in enumerate(VOICES[:voices]):
            speech, fs = speech_of(vardel, work, voice, speed, seconds, rate)
            n = speech.size
            for k in range(draws):
                for name, added in case_disturbances(vardel, work, n, fs, k).items():
                    if name.startswith("babble"):
                        added = added * math.sqrt(np.sum(speech**2) / np.sum(added**2))
                    noisy = speech + added
                    # The clean case is scored against its own input.
                    clean = noisy if name.startswith("clean") else speech
                    result = draw_scores(vardel, work, noisy, clean, fs, seed=1 + k + 2 * v)
                    for method, value in result.items():
                        scores.setdefault(name, {}).setdefault(method, []).append(value)
    names = list(scores)
    print(f"espeak-ng speech, voices {', '.join(v for v, _ in VOICES[:voices])}, "
          f"{'the first %g s' % seconds if seconds else 'the whole sentence'} at {fs} Hz; "
          f"{draws} draws per voice (the hum's and the drift's phase, the babble's offset, the "
          f"dither's seed): SNR in dB against the clean speech, median [lowest, highest] of "
          f"{draws * voices} draws. \"Best of 16\" is chosen by scoring every setting against "
          "the clean speech, which a user does not have: it is a ceiling, not a setting.\n")
    print("| method | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for method, label in METHODS:
        cells = ["—" if method == "input" and name.startswith("clean")
                 else spread(scores[name][method]) for name in names]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    return scores


# ---------------------------------------------------------------- silence


def silence(vardel, seconds=None):
    """Where the low-frequency energy Vardel adds to clean speech comes from:
    the residue over exact silence, against the block edges."""
    with tempfile.TemporaryDirectory() as work:
        speech, fs = speech_of(vardel, pathlib.Path(work), *VOICES[0], seconds)
    import warnings  # noqa: PLC0415

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vardel.SilenceWarning)
        d = vardel.decompose(speech, 10)
    facts = vardel.exact_silence(speech)[0]
    envelope = np.convolve(np.abs(speech), np.ones(1103) / 1103, mode="same")
    pauses = envelope < 0.01
    rms = lambda x, m=None: math.sqrt(np.mean((x if m is None else x[m]) ** 2))  # noqa: E731
    print(f"Clean speech ({VOICES[0][0]}, {speech.size} samples at {fs} Hz, "
          f"{facts.percent:.1f} % in runs of 1024 or more exact zeros), `num_IMF` 10, "
          "threshold 0.5. Energy below 20 Hz as a share of the total; of what the run adds "
          "there (output minus input, below 20 Hz), the share in the pauses; the residue's rms "
          "against the input's, over the whole and in the pauses:\n")
    print("| run | below 20 Hz | added low energy in the pauses | residue / input | "
          "residue in the pauses / in the voice |")
    print("|---|---|---|---|---|")
    print(f"| the input | {low_share_db(speech, fs, 20):.1f} dB | — | — | — |")

    def low_part(x):
        spectrum = np.fft.rfft(x)
        spectrum[np.fft.rfftfreq(x.size, 1.0 / fs) >= 20] = 0
        return np.fft.irfft(spectrum, x.size)

    for label, decomposition, options in (
        ("Vardel", d, {}),
        ("cross-fade 256", d, dict(crossfade=256)),
        ("cross-fade 1024", d, dict(crossfade=1024)),
        (f"dither {DITHER:g}, seed 1", vardel.decompose(speech, 10, dither=DITHER, seed=1), {}),
        (f"dither {DITHER:g}, seed 2", vardel.decompose(speech, 10, dither=DITHER, seed=2), {}),
        ("dither and cross-fade 256", vardel.decompose(speech, 10, dither=DITHER, seed=1),
         dict(crossfade=256)),
    ):
        out = vardel.choose(decomposition, 0.5, **options).output
        added = low_part(out - speech)
        in_pauses = np.sum(added[pauses] ** 2) / np.sum(added**2)
        r = decomposition.residue
        print(f"| {label} | {low_share_db(out, fs, 20):.1f} dB | {100 * in_pauses:.0f} % | "
              f"{rms(r) / rms(speech):.2f} | {rms(r, pauses) / rms(r, ~pauses):.1f} |")
    print()


# ---------------------------------------------------------------- the estimator's bias


def higuchi_numpy(w, remove_mean=True, lags=None):
    """Higuchi's slope as the window estimator computes it (the running sum
    of the mean-removed window, curve lengths at lags 1 to N / 15, a least-
    squares line through log L against log k), with the two choices that
    differ from the plain method open: the mean removal and the lags."""
    n = w.size
    p = np.concatenate([[0.0], np.cumsum(w - w.mean() if remove_mean else w)])
    if lags is None:
        lags = np.arange(1, n // 15 + 1)
    logs = []
    for k in lags:
        d = np.abs(p[1 + k:] - p[1:-k])  # differences starting at i = 1 .. n - k
        m = np.arange(d.size) % k
        lm = np.bincount(m, weights=d, minlength=k)
        nm = (n - (np.arange(k) + 1)) // k
        length = np.sum((n - 1) / (nm * k * k) * lm) / k
        logs.append(math.log(length))
    return np.polyfit(np.log(lags), logs, 1)[0]


def bias_causes(vardel, windows):
    """The window estimator's bias at high H with each of its choices undone."""
    rng = np.random.default_rng(99)
    log_lags = np.unique(np.round(np.geomspace(1, 136, 20)).astype(int))
    variants = (("the window estimator (mean removed, lags 1 to 136)", {}),
                ("without removing the mean", dict(remove_mean=False)),
                (f"{log_lags.size} log-spaced lags 1 to 136", dict(lags=log_lags)),
                ("lags 1 to 16", dict(lags=np.arange(1, 17))),
                ("without the mean, log-spaced lags", dict(remove_mean=False, lags=log_lags)))
    hursts = (0.5, 0.7, 0.8, 0.9)
    records = {h: [fgn(2048, h, rng) for _ in range(windows)] for h in hursts}
    check = records[0.9][0]
    assert abs(higuchi_numpy(check) - vardel.higuchi(check)) < 1e-9, "not the library's estimator"
    print(f"The window estimator's bias (mean of H = 2 + slope, minus the true H, ± its standard "
          f"error) on {windows} "
          "windows of 2048 samples of exact fGn per H, with each of its choices changed in an "
          "independent numpy copy (which gives the library's value on the plain choices):\n")
    print("| estimator | " + " | ".join(f"H = {h}" for h in hursts) + " |")
    print("|---|" + "---|" * len(hursts))
    for label, options in variants:
        cells = []
        for h in hursts:
            values = np.array([2.0 + higuchi_numpy(w, **options) for w in records[h]])
            error = values.std(ddof=1) / math.sqrt(windows)
            cells.append(f"{values.mean() - h:+.3f} ± {error:.3f}")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()


# ---------------------------------------------------------------- stop rules


def numpy_envelope_mean(h):
    """The mean and half spread of h's cubic-spline envelopes through its
    extrema, each end extended by mirroring the two extrema nearest it: an
    independent sifting step (scipy), not the library's."""
    from scipy.interpolate import CubicSpline  # noqa: PLC0415

    n = h.size
    d = np.diff(h)
    maxima = np.flatnonzero((d[:-1] > 0) & (d[1:] <= 0)) + 1
    minima = np.flatnonzero((d[:-1] < 0) & (d[1:] >= 0)) + 1
    if maxima.size < 2 or minima.size < 2:
        return None

    def envelope(at):
        left = -at[:2][::-1]
        right = 2 * (n - 1) - at[-2:][::-1]
        xs = np.concatenate([left, at, right])
        ys = np.concatenate([h[at[:2][::-1]], h[at], h[at[-2:][::-1]]])
        return CubicSpline(xs, ys)(np.arange(n))

    upper, lower = envelope(maxima), envelope(minima)
    return 0.5 * (upper + lower), 0.5 * (upper - lower), maxima.size + minima.size


def numpy_emd(x, num_imf, rule, limit):
    """IMFs by sifting under `rule`: "ratio" (the published one: the ratio of
    mean to half spread below 0.5 everywhere and above 0.05 at fewer than 5 %
    of the samples, extrema and zero crossings differing by at most one,
    tested before the mean is taken off) or "fixed" (`limit` siftings)."""
    residue = np.array(x, dtype=float)
    imfs, iterations = [], []
    for _ in range(num_imf):
        h = residue.copy()
        done = 0
        for _ in range(limit):
            step = numpy_envelope_mean(h)
            if step is None:
                break
            mean, spread, extrema = step
            if rule == "ratio":
                ratio = np.abs(mean / spread)
                crossings = np.count_nonzero(h[:-1] * h[1:] < 0)
                if (np.all(ratio < 0.5) and np.mean(ratio > 0.05) < 0.05
                        and abs(extrema - crossings) <= 1):
                    break
            h = h - mean
            done += 1
        imfs.append(h)
        iterations.append(done)
        residue = residue - h
    return np.array(imfs), iterations


def stop_rules(vardel, records, lengths, num_imf=8):
    """The period ratio of white noise's IMFs under three stop rules."""
    rng = np.random.default_rng(2027)
    rules = (("this decomposer (library): 0.05 / 0.3 / 5 %, at most 600", None),
             ("the published ratio rule (numpy): 0.05 / 0.5 / 5 %, at most 2000", ("ratio", 2000)),
             ("10 siftings (numpy)", ("fixed", 10)))
    print(f"The ratio of one IMF's mean period to the one before (geometric mean over IMFs 1 to "
          f"7; median [lowest, highest] of the records) on white "
          f"Gaussian noise, {records} records per length, {num_imf} IMFs, and the mean sifting "
          "iterations of IMFs 1 to 3, under each stop rule (thresholds of the ratio of the "
          "envelopes' mean to their half spread: at most at 5 % of the samples / nowhere / the "
          "share):\n")
    print("| rule | " + " | ".join(f"2^{int(math.log2(n))}" for n in lengths) + " |")
    print("|---|" + "---|" * len(lengths))
    for label, rule in rules:
        cells = []
        for n in lengths:
            ratios, its = [], []
            for _ in range(records):
                x = rng.standard_normal(n)
                if rule is None:
                    d = vardel.decompose(x, num_imf)
                    rows, iterations = d.imfs, list(d.iterations)
                else:
                    rows, iterations = numpy_emd(x, num_imf, *rule)
                p = np.array([vardel.mean_period(row).samples for row in rows[:7]])
                ratios.append(np.exp(np.nanmean(np.log(p[1:] / p[:-1]))))
                its.append(np.mean(iterations[:3]))
            cells.append(f"{np.median(ratios):.2f} [{np.min(ratios):.2f}, {np.max(ratios):.2f}], "
                         f"{np.mean(its):.0f} it.")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()


def threshold_frequencies():
    """The period at which a sine's window exponent crosses each threshold,
    and that period in Hz at the usual sample rates."""
    import vardel  # noqa: PLC0415 (loaded by main)

    periods = np.arange(96, 1025, 4)
    exps = np.array([np.mean([
        2.0 + vardel.higuchi(np.sin(2 * np.pi * (np.arange(2048) / p + phase / 8)))
        for phase in range(8)]) for p in periods])
    rates = (16000, 22050, 44100, 48000)
    print("The period (samples) above which a sine's window exponent exceeds the threshold for "
          "good (mean over 8 phases, periods 96 to 1024 in steps of 4), and that period as a "
          "frequency at each sample rate:\n")
    print("| threshold | period | " + " | ".join(f"{r / 1000:g} kHz" for r in rates) + " |")
    print("|---|---|" + "---|" * len(rates))
    for threshold in (0.3, 0.5, 0.7, 0.9):
        below = np.flatnonzero(exps <= threshold)
        p = periods[below[-1] + 1] if below.size and below[-1] + 1 < periods.size else periods[0]
        print(f"| {threshold} | {p} | " + " | ".join(f"{r / p:.0f} Hz" for r in rates) + " |")
    print()


# ---------------------------------------------------------------- exponents

HURSTS = (0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)


def window_estimator(vardel, rng, windows):
    """H = 2 + Higuchi's slope on windows of exact fGn of length 2048."""
    print(f"Window estimator on exact fractional Gaussian noise, {windows} windows of 2048 "
          "per H:\n")
    print("| true H | mean | bias | sd |")
    print("|---|---|---|---|")
    for h in HURSTS:
        values = np.array([2.0 + vardel.higuchi(fgn(2048, h, rng)) for _ in range(windows)])
        print(f"| {h:.1f} | {values.mean():.3f} | {values.mean() - h:+.3f} | "
              f"{values.std(ddof=1):.3f} |")
    print()


def sine_exponents(vardel):
    """The window estimator on one pure sine per period: what an IMF's
    exponent follows."""
    periods = (8, 16, 32, 64, 96, 128, 160, 192, 256, 512, 1024)
    print("The window estimator (H = 2 + Higuchi's slope, lags 1 to 136) on a window of 2048 "
          "samples of a sine, by period (samples), mean over 16 phases:\n")
    print("| period | " + " | ".join(str(p) for p in periods) + " |")
    print("|---|" + "---|" * len(periods))
    cells = []
    for p in periods:
        values = [2.0 + vardel.higuchi(np.sin(2 * np.pi * (np.arange(2048) / p + phase / 16)))
                  for phase in range(16)]
        cells.append(f"{np.mean(values):.2f}")
    print("| H | " + " | ".join(cells) + " |")
    print()


def walk_exponents(vardel, rng, records, length, num_imf):
    """The walk's exponents per IMF, averaged over every window of every
    record, with each IMF's mean period, and the IMF-variance estimator."""
    hursts = (0.2, 0.5, 0.8)
    rows = {}
    periods = {}
    emd = {}
    for h in hursts:
        exps = []
        per = []
        hemd = []
        for _ in range(records):
            d = vardel.decompose(fgn(length, h, rng), num_imf)
            r = vardel.choose(d, threshold=math.inf)
            exps.append(r.exponents)
            per.append([vardel.mean_period(row).samples for row in d.imfs])
            hemd.append(vardel.hurst_emd(d, 2, 8))
        rows[h] = np.concatenate(exps).mean(axis=0)
        periods[h] = np.nanmean(np.array(per), axis=0)
        emd[h] = (np.mean(hemd), np.std(hemd, ddof=1))
    print(f"The walk's mean exponent per IMF on exact fGn, {records} records of {length} "
          f"samples per H, num_IMF {num_imf} (mean period in samples from the zero crossings, "
          "in brackets):\n")
    print("| IMF | " + " | ".join(f"H = {h}" for h in hursts) + " |")
    print("|---|" + "---|" * len(hursts))
    for j in range(num_imf - 3):
        cells = [f"{rows[h][j]:.2f} ({periods[h][j + 3]:.0f})" for h in hursts]
        print(f"| {j + 4} | " + " | ".join(cells) + " |")
    print()
    return emd


def white_periods(vardel, rng, records, num_imf):
    lengths = (2**11, 2**13, 2**15, 2**16, 2**18)
    print(f"Mean period (samples, from the zero crossings) of each IMF on white Gaussian noise, "
          f"{records} records per length, num_IMF {num_imf}; the mean ratio of one IMF's period "
          "to the one before, IMFs 1 to 7; the mean sifting iterations of IMFs 1-3:\n")
    print("| samples | " + " | ".join(f"IMF {q}" for q in range(1, num_imf + 1))
          + " | ratio | iterations |")
    print("|---|" + "---|" * (num_imf + 2))
    for n in lengths:
        periods = []
        iterations = []
        for _ in range(records):
            d = vardel.decompose(rng.standard_normal(n), num_imf)
            periods.append([vardel.mean_period(row).samples for row in d.imfs])
            iterations.append(d.iterations[:3])
        p = np.nanmean(np.array(periods), axis=0)
        ratio = np.exp(np.mean(np.log(p[1:7] / p[0:6])))
        cells = ["—" if not np.isfinite(v) else f"{v:.1f}" if v < 100 else f"{v:.0f}" for v in p]
        its = ", ".join(f"{v:.0f}" for v in np.mean(iterations, axis=0))
        print(f"| 2^{int(math.log2(n))} | " + " | ".join(cells) + f" | {ratio:.2f} | {its} |")
    print()


def imf_variance(vardel, rng, records, lengths):
    """hurst_emd over IMFs 2 to 8, and the same slope read with the ratio of
    periods the decomposition itself shows instead of 2."""
    print(f"The IMF-variance estimator (IMFs 2 to 8, H = 0.5 x slope + 1) on exact fGn, "
          f"{records} records per H, num_IMF 10, mean (sd); then H read from the same slope "
          "with each record's own ratio of mean periods r, H = 1 + slope / (2 log2 r):\n")
    print("| true H | " + " | ".join(f"{n} samples | with r" for n in lengths) + " |")
    print("|---|" + "---|---|" * len(lengths))
    for h in (0.2, 0.3, 0.5, 0.7, 0.8):
        cells = []
        for n in lengths:
            plain = []
            scaled = []
            for _ in range(records):
                d = vardel.decompose(fgn(n, h, rng), 10)
                value = vardel.hurst_emd(d, 2, 8)
                p = np.array([vardel.mean_period(row).samples for row in d.imfs[1:8]])
                ratio = np.exp(np.mean(np.log(p[1:] / p[:-1])))
                plain.append(value)
                scaled.append(1.0 + 2.0 * (value - 1.0) / (2.0 * math.log2(ratio)))
            cells.append(f"{np.mean(plain):.2f} ({np.std(plain, ddof=1):.2f})")
            cells.append(f"{np.mean(scaled):.2f} ({np.std(scaled, ddof=1):.2f})")
        print(f"| {h} | " + " | ".join(cells) + " |")
    print()


def exponents(vardel, quick):
    rng = np.random.default_rng(20260101)
    window_estimator(vardel, rng, 100 if quick else 1000)
    sine_exponents(vardel)
    walk_exponents(vardel, rng, 2 if quick else 8, 2**16, 12)
    white_periods(vardel, rng, 2 if quick else 4, 10)
    imf_variance(vardel, rng, 3 if quick else 8, (2**13, 2**16))


def main(argv):
    import argparse  # noqa: PLC0415

    parser = argparse.ArgumentParser(
        prog="measure-method.py", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("what", choices=("cases", "silence", "stoprules", "bias", "exponents"))
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "release"),
                        help="a build folder holding python/vardel (default build/release)")
    parser.add_argument("--seconds", type=float, default=None,
                        help="only the first SECONDS of each voice (cases, silence)")
    parser.add_argument("--draws", type=int, default=2, help="draws per voice (cases; default 2)")
    parser.add_argument("--voices", type=int, default=len(VOICES), choices=(1, 2),
                        help="voices (cases; default 2)")
    parser.add_argument("--rate", type=int, default=None,
                        help="resample the speech to RATE Hz with sox (cases; default: "
                        "espeak-ng's 22050)")
    args = parser.parse_args(argv[1:])
    vardel = load_module(args.build)
    if args.what == "cases":
        cases(vardel, args.seconds, args.draws, args.voices, args.rate)
    elif args.what == "stoprules":
        quick = os.environ.get("MEASURE_QUICK") == "1"
        stop_rules(vardel, 2 if quick else 4,
                   (2**11, 2**13) if quick else (2**11, 2**13, 2**15, 2**17))
    elif args.what == "bias":
        bias_causes(vardel, 50 if os.environ.get("MEASURE_QUICK") == "1" else 400)
    elif args.what == "silence":
        silence(vardel, args.seconds)
        threshold_frequencies()
    else:
        exponents(vardel, os.environ.get("MEASURE_QUICK") == "1")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
