#!/usr/bin/python3
"""Measures what Vardel's method does and prints the tables of the README and
docs/method.md as Markdown.

    scripts/measure-method.py cases [BUILD]       the README's "what to expect"
    scripts/measure-method.py exponents [BUILD]   the tables of docs/method.md

BUILD is a build folder holding python/vardel (default build/release; build
the module with `cmake --build build/release --target vardel_python`). Both
need numpy; "cases" also espeak-ng (Debian: espeak-ng) and takes about ten
seconds; "exponents" about 35 s on four threads (OMP_NUM_THREADS=4), or a few
seconds with MEASURE_QUICK=1, which takes fewer windows and records. Every
signal is generated from fixed seeds, so a second run prints the same tables.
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
BABBLE = [
    ("en-us", 175, "Engineers decompose recordings into modes of oscillation every morning."),
    ("en+f3", 150, "A persistent drift hides beneath the voice of the speaker in the hall."),
    ("en-gb-scotland", 165, "Windows of two thousand samples walk along the signal one by one."),
    ("en+m3", 185, "The threshold decides which of the slow parts are taken out at last."),
]
GRID_IMFS = (6, 8, 10, 12)
GRID_THRESHOLDS = (0.3, 0.5, 0.7, 0.9)


def grid(vardel, noisy, clean):
    """Every setting of the grid: (output SNR, num_IMF, threshold, choice),
    and the decomposition."""
    d = vardel.decompose(noisy, max(GRID_IMFS))
    results = []
    for k in GRID_IMFS:
        for t in GRID_THRESHOLDS:
            r = vardel.choose(d, threshold=t, num_imf=k)
            results.append((snr_db(clean, r.output), k, t, r))
    return results, d


def cases(vardel):
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        espeak(SENTENCE, work / "speech.wav")
        speech, info = vardel.read(str(work / "speech.wav"))
        speech = speech[:, 0]
        fs = info.samplerate
        n = speech.size
        babble = np.zeros(n)
        for i, (voice, speed, text) in enumerate(BABBLE):
            path = work / f"babble{i}.wav"
            espeak(text, path, voice, speed)
            other, _ = vardel.read(str(path))
            other = np.resize(other[:, 0], n)  # repeated to the length
            babble += np.roll(other, 3000 * i)
    t = np.arange(n) / fs
    # Where the speaker pauses: 50 ms of quiet around each sample.
    envelope = np.convolve(np.abs(speech), np.ones(1103) / 1103, mode="same")
    pauses = envelope < 0.01
    hum = 0.15 * np.sin(2 * np.pi * 50.0 * t)
    drift = 0.2 * np.sin(2 * np.pi * 0.5 * t)
    babble *= math.sqrt(np.sum(speech**2) / np.sum(babble**2))  # 0 dB

    print(f"Speech: espeak-ng, {n} samples at {fs} Hz ({n / fs:.1f} s); grid: num_IMF "
          f"{', '.join(map(str, GRID_IMFS))} x threshold "
          f"{', '.join(map(str, GRID_THRESHOLDS))}.\n")
    head = n - fs // 2
    print("| case | input SNR | output SNR, num_IMF 10, threshold 0.5 | best of the 16 settings "
          "| what happened |")
    print("|---|---|---|---|---|")
    for name, added, note in (
        ("50 Hz hum, amplitude 0.15", hum, "hum"),
        ("0.5 Hz drift, amplitude 0.2", drift, "drift"),
        ("babble: four other voices, 0 dB", babble, "babble"),
        ("clean speech (output against input)", np.zeros(n), "clean"),
    ):
        noisy = speech + added
        results, d = grid(vardel, noisy, speech)
        default = next(r for r in results if r[1] == 10 and r[2] == 0.5)
        best = max(results, key=lambda r: snr_db(speech[:head], r[3].output[:head]))
        snr_in = "—" if note == "clean" else f"{snr_db(speech, noisy):+.1f} dB"
        out = default[3].output
        body = np.arange(n) < head
        swing = np.abs(out - noisy)[head:].max()
        if note == "hum":
            fast = d.imfs[:3].sum(axis=0)
            what = (f"hum amplitude 0.150 → {amplitude_at(out, 50, fs, body & ~pauses):.3f} while "
                    f"the voice lasts, {amplitude_at(out, 50, fs, body & pauses):.3f} in the pauses"
                    f" ({100 * pauses.mean():.0f}% of the time), where IMFs 1-3, which always "
                    f"stay, hold {amplitude_at(fast, 50, fs, body & pauses):.3f} of it; the voice "
                    f"in IMF 4 ({vardel.mean_period(d.imfs[3], fs).hertz:.0f} Hz) and slower goes "
                    "with the hum")
        elif note == "drift":
            what = (f"drift amplitude 0.2 → {amplitude_at(out, 0.5, fs, body):.3f}: the residue, "
                    f"which always stays, holds {amplitude_at(d.residue, 0.5, fs, body):.3f} of it "
                    f"(with num_IMF 12); over the final pause the output swings up to "
                    f"{swing:.1f} away from the input")
        elif note == "babble":
            what = ("the other voices are no slower and no more persistent than the speaker's: "
                    "the output is as noisy as the input")
        else:
            what = (f"energy below 20 Hz: {low_share_db(speech, fs, 20):.0f} dB of the total in, "
                    f"{low_share_db(out, fs, 20):.0f} dB out (the steps at the 1024-sample block "
                    "edges)")
        best_text = (snr_text(speech, best[3].output, head)
                     + f", num_IMF {best[1]}, threshold {best[2]}")
        print(f"| {name} | {snr_in} | {snr_text(speech, out, head)} | {best_text} | {what} |")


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
    if len(argv) < 2 or argv[1] not in ("cases", "exponents"):
        print(__doc__, file=sys.stderr)
        return 2
    build = argv[2] if len(argv) > 2 else str(ROOT / "build" / "release")
    vardel = load_module(build)
    if argv[1] == "cases":
        cases(vardel)
    else:
        exponents(vardel, os.environ.get("MEASURE_QUICK") == "1")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
