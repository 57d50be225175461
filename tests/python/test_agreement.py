"""Every front-end gives the same answer on the same input: Vardel,
vardel-inspect, vardel-sweep, the Python module and vardel-batch accept the
same signals (with outputs equal bit for bit) and refuse the same ones for
the same reason; vardel-sweep and vardel-batch read the same grid texts."""

import csv
import errno
import os
import resource
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import vardel
import vardel._grid

VARDEL = os.environ["VARDEL_BINARY"]
INSPECT = os.environ["VARDEL_INSPECT_BINARY"]
SWEEP = os.environ["VARDEL_SWEEP_BINARY"]
TIMEOUT = 300
NUM_IMF, THRESHOLD = "4", "0.5"
# An address-space limit the memory case runs under: a decomposition of
# NUM_IMF_BEYOND IMFs of LONG samples needs about 3.2 GB (fewer IMFs than
# vardel-inspect's limit of channels, 1024).
ADDRESS_SPACE = 5 << 29
NUM_IMF_BEYOND = "1000"
LONG = 400_000

# The Python module as a program: exit 0 having written out.wav, or 1 with
# the exception's built-in class, errno, kind and message on standard error.
MODULE_SCRIPT = r"""
import sys, numpy as np, vardel
path, num_imf, threshold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
try:
    x, info = vardel.read(path)
    outs = [vardel.choose(vardel.decompose(x[:, c], num_imf), threshold).output
            for c in range(x.shape[1])]
    vardel.write("out.wav", np.stack(outs, axis=1), info)
except Exception as error:
    builtin = next(c for c in type(error).__mro__ if c.__module__ == "builtins")
    print(builtin.__name__, getattr(error, "errno", None), getattr(error, "kind", None), error,
          file=sys.stderr)
    sys.exit(1)
"""


@dataclass
class Answer:
    status: int
    text: str  # standard output and standard error
    output: Path | None  # the rebuilt signal, when there is one


def run(command, folder, limit=None):
    folder.mkdir(parents=True, exist_ok=True)

    def limited():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run([str(c) for c in command], cwd=folder, capture_output=True, text=True,
                          timeout=TIMEOUT, preexec_fn=limited)
    return done.returncode, done.stdout + done.stderr


def vardel_program(path, folder, num_imf, limit):
    status, text = run([VARDEL, path, "out.wav", num_imf, THRESHOLD, "off"], folder, limit)
    return Answer(status, text, folder / "out.wav" if status == 0 else None)


def inspect_program(path, folder, num_imf, limit):
    status, text = run([INSPECT, path, num_imf, THRESHOLD, "report"], folder, limit)
    return Answer(status, text, None)


def sweep_program(path, folder, num_imf, limit):
    status, text = run([SWEEP, "--num-imf", num_imf, "--threshold", THRESHOLD, path, "grid"],
                       folder, limit)
    name = vardel._grid.grid_file_name(int(num_imf), float(THRESHOLD), str(path))
    return Answer(status, text, folder / "grid" / name if status == 0 else None)


def module(path, folder, num_imf, limit):
    status, text = run([sys.executable, "-c", MODULE_SCRIPT, path, num_imf, THRESHOLD], folder,
                       limit)
    return Answer(status, text, folder / "out.wav" if status == 0 else None)


def batch_program(path, folder, num_imf, limit):
    status, text = run([sys.executable, "-m", "vardel.batch", "--num-imf", num_imf, "--threshold",
                        THRESHOLD, "--workers", "1", "--out", "o", path], folder, limit)
    summary = folder / "o" / "summary.csv"
    if summary.exists():
        with open(summary, newline="") as handle:
            text += "".join(row["status"] + "\n" for row in csv.DictReader(handle))
    outputs = list((folder / "o").glob("*/k*_t*"))
    return Answer(status, text, outputs[0] if status == 0 and outputs else None)


FRONT_ENDS = {"Vardel": vardel_program, "vardel-inspect": inspect_program,
              "vardel-sweep": sweep_program, "module": module, "vardel-batch": batch_program}


def signal(n, seed=3):
    t = np.arange(n) / 8000
    return 0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * np.random.default_rng(seed).standard_normal(n)


def text_input(folder, values):
    path = folder / "in.txt"
    path.write_text("\n".join(repr(float(v)) for v in values) + "\n")
    return path


def sound_input(folder, values):
    path = folder / "in.wav"
    vardel.write(str(path), np.asarray(values, dtype=np.float64), vardel.StreamInfo.double_wav())
    return path


def with_sample(values, index, value):
    values = np.array(values)
    values[index] = value
    return values


def make_infinite_text(folder):
    return text_input(folder, with_sample(signal(4096), 1000, np.inf))


def make_infinite_sound(folder):
    return sound_input(folder, with_sample(signal(4096), 2000, -np.inf))


def make_nan(folder):
    return text_input(folder, with_sample(signal(4096), 3000, np.nan))


def make_short(folder):
    return text_input(folder, signal(2047))


def make_bad_number(folder):
    path = folder / "bad.txt"
    path.write_text("0.1 0.2\n0.3 abc 0.4\n")
    return path


def make_missing(folder):
    return folder / "missing.txt"


def make_unreadable(folder):
    path = folder / "a_folder"
    path.mkdir()
    return path


def make_plain(folder):
    return text_input(folder, signal(4096))


def make_long(folder):
    return text_input(folder, signal(LONG))


def make_silent_stretch(folder):
    values = signal(8192)
    values[3000:5000] = 0.0  # 24 % in one run of exact zeros: warned about, still processed
    return sound_input(folder, values)


@dataclass
class Case:
    name: str
    make: object
    words: str | None  # every refusal names it; None: every front-end accepts
    python: tuple  # the module's exception: (built-in class name, errno, kind) or None
    num_imf: str = NUM_IMF
    limit: int | None = None


CASES = [
    Case("infinite_text", make_infinite_text, "infinite sample",
         ("ValueError", None, "infinite_sample")),
    Case("infinite_sound", make_infinite_sound, "infinite sample",
         ("ValueError", None, "infinite_sample")),
    Case("nan_sample", make_nan, None, None),
    Case("exact_silence", make_silent_stretch, None, None),
    Case("samples_2047", make_short, "at least 2048 are needed",
         ("ValueError", None, "too_short")),
    Case("bad_number", make_bad_number, 'line 2: "abc" is not a number',
         ("ValueError", None, "not_a_number")),
    Case("missing_file", make_missing, "Not able to open input file",
         ("FileNotFoundError", errno.ENOENT, "cannot_open")),
    Case("unreadable_file", make_unreadable, "Not able to open input file",
         ("IsADirectoryError", errno.EISDIR, "cannot_open")),
    Case("beyond_memory", make_long, f"not enough memory for 1000 IMFs of {LONG} samples",
         ("MemoryError", None, "out_of_memory"), NUM_IMF_BEYOND, ADDRESS_SPACE),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_every_front_end_gives_the_same_answer(tmp_path, case):
    path = case.make(tmp_path)
    answers = {name: front_end(path, tmp_path / name, case.num_imf, case.limit)
               for name, front_end in FRONT_ENDS.items()}
    for name, answer in answers.items():
        if case.words is None:
            assert answer.status == 0, (name, answer.text[-2000:])
        else:
            assert answer.status == 1, (name, answer.status, answer.text[-2000:])
            assert case.words in answer.text, (name, answer.text[-2000:])
    if case.words is None:
        # The outputs, bit for bit, against Vardel's.
        expected, expected_info = vardel.read(str(answers["Vardel"].output))
        for name, answer in answers.items():
            if answer.output is None:
                continue
            actual, actual_info = vardel.read(str(answer.output))
            assert actual_info.format == expected_info.format, name
            assert actual.view(np.uint64).tobytes() == expected.view(np.uint64).tobytes(), name
    else:
        exception, number, kind = case.python
        first = answers["module"].text.strip().splitlines()[-1].split(" ", 3)
        assert first[0] == exception, answers["module"].text
        assert first[1] == str(number), answers["module"].text
        assert first[2] == kind, answers["module"].text


def test_exact_silence_is_warned_about_on_standard_error_by_every_program(tmp_path):
    path = make_silent_stretch(tmp_path)
    for name, command in {
        "Vardel": [VARDEL, path, "out.wav", NUM_IMF, THRESHOLD, "off"],
        "vardel-inspect": [INSPECT, path, NUM_IMF, THRESHOLD, "report"],
        "vardel-sweep": [SWEEP, "--num-imf", NUM_IMF, "--threshold", THRESHOLD, path, "grid"],
    }.items():
        folder = tmp_path / name
        folder.mkdir()
        done = subprocess.run([str(c) for c in command], cwd=folder, capture_output=True,
                              text=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        lines = [line for line in done.stderr.splitlines() if "exact zeros" in line]
        assert len(lines) == 1, (name, done.stderr)
        assert lines[0].startswith(f"{name}: warning: {path}: 24.4 % of the samples"), lines[0]
        assert "docs/method.md" in lines[0] and "exact zeros" not in done.stdout


# The options given with their default values: every front-end writes Vardel's bits.
DEFAULTS = ["--dither", "0", "--seed", "12345", "--crossfade", "0"]


def test_options_at_their_defaults_are_vardels_bits_through_every_front_end(tmp_path):
    path = make_silent_stretch(tmp_path)
    expected = vardel_program(path, tmp_path / "Vardel", NUM_IMF, None)
    assert expected.status == 0, expected.text
    want, want_info = vardel.read(str(expected.output))
    outputs = {}
    status, text = run([SWEEP, "--num-imf", NUM_IMF, "--threshold", THRESHOLD, *DEFAULTS, path,
                        "grid"], tmp_path / "sweep")
    assert status == 0, text
    outputs["vardel-sweep"] = tmp_path / "sweep" / "grid" / vardel._grid.grid_file_name(
        int(NUM_IMF), float(THRESHOLD), str(path))
    status, text = run([INSPECT, *DEFAULTS, path, NUM_IMF, THRESHOLD, "report"],
                       tmp_path / "inspect")
    assert status == 0, text
    assert "Options:" not in text
    script = MODULE_SCRIPT.replace("vardel.choose(vardel.decompose(x[:, c], num_imf), threshold)",
                                   "vardel.choose(vardel.decompose(x[:, c], num_imf, dither=0.0, "
                                   "seed=12345, channel=c), threshold, crossfade=0, "
                                   "keep_residue=True)")
    status, text = run([sys.executable, "-c", script, path, NUM_IMF, THRESHOLD],
                       tmp_path / "module")
    assert status == 0, text
    outputs["module"] = tmp_path / "module" / "out.wav"
    status, text = run([sys.executable, "-m", "vardel.batch", "--num-imf", NUM_IMF, "--threshold",
                        THRESHOLD, *DEFAULTS, "--workers", "1", "--out", "o", path],
                       tmp_path / "batch")
    assert status == 0, text
    (outputs["vardel-batch"],) = (tmp_path / "batch" / "o").glob("*/k*_t*")
    folder = tmp_path / "process"
    folder.mkdir()
    x, info = vardel.read(str(path))
    with pytest.warns(vardel.SilenceWarning):
        y, _ = vardel.process(x, int(NUM_IMF), float(THRESHOLD), dither=0.0, seed=1, crossfade=0,
                              keep_residue=True)
    vardel.write(str(folder / "out.wav"), y, info)
    outputs["process"] = folder / "out.wav"
    for name, output in outputs.items():
        actual, actual_info = vardel.read(str(output))
        assert actual_info.format == want_info.format, name
        assert actual.view(np.uint64).tobytes() == want.view(np.uint64).tobytes(), name


def test_the_options_give_the_same_bits_through_sweep_and_the_module(tmp_path):
    path = make_silent_stretch(tmp_path)
    options = ["--dither", "0.002", "--seed", "4", "--crossfade", "200", "--drop-residue"]
    status, text = run([SWEEP, "--num-imf", NUM_IMF, "--threshold", THRESHOLD, *options, path,
                        "grid"], tmp_path / "sweep")
    assert status == 0, text
    name = vardel._grid.grid_file_name(int(NUM_IMF), float(THRESHOLD), str(path), dither=0.002,
                                       seed=4, crossfade=200, keep_residue=False)
    swept, _ = vardel.read(str(tmp_path / "sweep" / "grid" / name))
    x, _ = vardel.read(str(path))
    y, _ = vardel.process(x, int(NUM_IMF), float(THRESHOLD), dither=0.002, seed=4, crossfade=200,
                          keep_residue=False)
    assert swept.view(np.uint64).tobytes() == y.view(np.uint64).tobytes()


# --- the grid's texts: vardel-sweep and vardel-batch read them alike -------------------

THRESHOLD_TEXTS = ["1_0", "0x1p-1", " 0.5", "nan", "inf", "1e309", "-0", "0.50", "0.\u0665",
                   "\u0661", "abc", "face", "0.5 ", "+0.25", "1e-5", "0,5", "1,25", "0,5,7",
                   "0.0,5"]


def sweep_reads(text, folder, path):
    status, output = run([SWEEP, "--num-imf", NUM_IMF, "--threshold", text, path, "grid"], folder)
    if status == 2:
        return None, output
    assert status == 0, output
    # The combinations' outputs: not the summary, nor the page and its sounds.
    return sorted(p.name for p in (folder / "grid").iterdir() if p.name != "summary.csv"
                  and not p.name.startswith(("listen_", "index.", "page."))), output


def batch_reads(text, path):
    from vardel import batch

    try:
        settings = batch.parse_arguments(["--num-imf", NUM_IMF, "--threshold", text, "--out", "o",
                                          str(path)])
    except batch.UsageError as error:
        return None, str(error)
    return sorted(vardel._grid.grid_file_name(c.num_imf, c.threshold, str(path))
                  for c in settings.combinations), ""


@pytest.mark.parametrize("text", THRESHOLD_TEXTS)
def test_sweep_and_batch_read_the_grid_alike(tmp_path, text):
    path = make_plain(tmp_path)
    swept, sweep_text = sweep_reads(text, tmp_path / "sweep", path)
    batched, batch_text = batch_reads(text, path)
    assert swept == batched, (swept, batched, sweep_text, batch_text)
    if swept is None:
        # The same words, each under its own name.
        reason = sweep_text.split("vardel-sweep: ", 1)[1].split(" (see", 1)[0]
        assert reason == batch_text


def test_a_grid_of_odd_thresholds_names_the_same_files(tmp_path):
    path = make_plain(tmp_path)
    texts = "0x1p-1,nan,inf,1e309,-0,0.50,0.5"
    status, output = run([SWEEP, "--num-imf", "4,5", "--threshold", texts, path, "grid"],
                         tmp_path / "sweep")
    assert status == 0, output
    status, output = run([sys.executable, "-m", "vardel.batch", "--num-imf", "4,5", "--threshold",
                          texts, "--workers", "1", "--out", "o", path], tmp_path / "batch")
    assert status == 0, output
    swept = sorted(p.name for p in (tmp_path / "sweep" / "grid").iterdir())
    batched = sorted(p.name for p in (tmp_path / "batch" / "o" / "in").iterdir()
                     if p.name != "manifest.json")
    # The same files, the listening pages' included.
    assert [n for n in swept if n != "summary.csv"] == batched
    batched = [n for n in batched if not n.startswith(("listen_", "index.", "page."))]
    # 0.5 given three ways counts once; inf twice; nan and -0 stand alone.
    assert batched == ["k4_t-0.wav", "k4_t0.5.wav", "k4_tinf.wav", "k4_tnan.wav",
                       "k5_t-0.wav", "k5_t0.5.wav", "k5_tinf.wav", "k5_tnan.wav"]
    for name in batched:
        expected, _ = vardel.read(str(tmp_path / "sweep" / "grid" / name))
        actual, _ = vardel.read(str(tmp_path / "batch" / "o" / "in" / name))
        assert actual.view(np.uint64).tobytes() == expected.view(np.uint64).tobytes(), name
