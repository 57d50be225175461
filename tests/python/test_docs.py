"""The examples of docs/python.md run as they are written: the figure made
from a choice (matplotlib, to a PNG), then the rebuild with a rule of one's
own on that figure's decomposition, and the options that change the result."""

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs" / "python.md"


def block(containing):
    blocks = re.findall(r"```python\n(.*?)```", DOCS.read_text(), re.DOTALL)
    (found,) = [b for b in blocks if containing in b]
    return found


def test_figure_and_own_rule_examples_run(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(block("savefig"), "docs/python.md (figure)", "exec"), names)
    figure = tmp_path / "python-choice.png"
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    exec(compile(block("vardel.rebuild(d, mine)"), "docs/python.md (own rule)", "exec"), names)
    assert names["y"].shape == names["x"].shape


def test_options_example_runs(capsys):
    import numpy as np
    import vardel

    names = {"np": np, "vardel": vardel}
    exec(compile(block("dither_noise"), "docs/python.md (options)", "exec"), names)
    assert capsys.readouterr().out == "k8_t0.5_d0.001s1_x256_nores.wav\n"
