"""vardel-batch's options that change the result: the files and the summary
carry them, the outputs are the module's with the same options, a batch with
other options never takes another's files for its own, a bad value is refused
by the library's rule, exact silence is warned about without a dither, and
the pages list the options as vardel-sweep's page does."""

import csv
import json
import subprocess

import numpy as np

import vardel
from batch_support import PAGE_FILES, run_batch, write_text


def read_summary(out):
    with open(out / "summary.csv", newline="") as handle:
        return list(csv.DictReader(handle))


def page_options(folder):
    """The Options entries of the page FOLDER/index.html, from its data."""
    text = (folder / "index.html").read_text(encoding="utf-8")
    start = text.index('id="vardel-data">') + len('id="vardel-data">')
    return json.loads(text[start:text.index("</script>", start)])["options"]


def test_options_name_the_files_and_give_the_modules_bits(tmp_path, sweep_binary):
    noise = np.random.default_rng(2).standard_normal(9000)
    x = np.sin(2 * np.pi * np.arange(9000) / 45) + 0.1 * noise
    x[3000:6000] = 0.0
    write_text(tmp_path / "gap.txt", x)
    options = ["--dither", "0.002", "--seed", "5", "--crossfade", "128", "--drop-residue"]
    done = run_batch("--num-imf", "6", "--threshold", "0.5", "--workers", "1", *options,
                     "--out", "o", "gap.txt", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "exact zeros" not in done.stderr  # dithered
    name = "k6_t0.5_d0.002s5_x128_nores.wav"
    assert (tmp_path / "o" / "gap" / name).exists()
    rows = read_summary(tmp_path / "o")
    assert [r["options"] for r in rows] == [
        "dither 0.002 rms, seed 5; cross-fade 128 samples; residue dropped"]
    written, _ = vardel.read(str(tmp_path / "o" / "gap" / name))
    expected, _ = vardel.process(vardel.read(str(tmp_path / "gap.txt"))[0], 6, 0.5, dither=0.002,
                                 seed=5, crossfade=128, keep_residue=False)
    assert written.view(np.uint64).tobytes() == expected.view(np.uint64).tobytes()
    # The file's page and the index list the options in the entries and
    # words of vardel-sweep's page for the same options.
    subprocess.run([str(sweep_binary), "--num-imf", "6", "--threshold", "0.5", *options,
                    "gap.txt", "grid"], cwd=tmp_path, check=True, capture_output=True)
    swept = page_options(tmp_path / "grid")
    assert [name for name, _ in swept] == ["--dither", "--seed", "--crossfade", "--drop-residue"]
    assert page_options(tmp_path / "o" / "gap") == page_options(tmp_path / "o") == swept

    # Without the options: the plain file beside it, computed anew, and a
    # warning about the silence on standard error.
    plain = run_batch("--num-imf", "6", "--threshold", "0.5", "--workers", "1", "--out", "o",
                      "gap.txt", cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert "already complete" not in plain.stderr
    warned = [line for line in plain.stderr.splitlines() if "exact zeros" in line]
    assert warned == [line for line in warned if line.startswith(
        "vardel-batch: warning: gap.txt: channel 1: 33.3 % of the samples")] and warned
    assert sorted(p.name for p in (tmp_path / "o" / "gap").iterdir()
                  if p.name not in PAGE_FILES and not p.name.startswith("listen_")) == [
        "k6_t0.5.wav", name, "manifest.json"]
    assert [r["options"] for r in read_summary(tmp_path / "o")] == ["none"]
    assert page_options(tmp_path / "o" / "gap") == page_options(tmp_path / "o") == []
    # The options again: their file is complete and kept.
    again = run_batch("--num-imf", "6", "--threshold", "0.5", "--workers", "1", *options,
                      "--out", "o", "gap.txt", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "(1 already complete)" in again.stderr


def test_bad_options_are_refused_by_the_librarys_rule(tmp_path):
    write_text(tmp_path / "a.txt", np.ones(3000))
    for options, words in ((["--dither", "-1"], "dither -1 is no rms of noise"),
                           (["--crossfade", "2000"], "cross-fade 2000 is not within 0 .. 1024"),
                           (["--seed", "-3"], "is not a seed")):
        done = run_batch("--num-imf", "6", "--threshold", "0.5", *options, "--out", "o", "a.txt",
                         cwd=tmp_path)
        assert done.returncode == 2, done.stderr
        assert words in done.stderr
