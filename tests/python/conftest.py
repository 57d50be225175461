"""Shared fixtures of the Python module's tests: the programs, the example
and golden folders, and running a program in a scratch folder."""

import os
import pathlib
import subprocess

import pytest


def _path(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set (run the tests through ctest)")
    return pathlib.Path(value)


@pytest.fixture
def vardel_binary():
    return _path("VARDEL_BINARY")


@pytest.fixture
def inspect_binary():
    return _path("VARDEL_INSPECT_BINARY")


@pytest.fixture
def sweep_binary():
    return _path("VARDEL_SWEEP_BINARY")


@pytest.fixture
def examples_dir():
    return _path("VARDEL_EXAMPLES_DIR")


@pytest.fixture
def golden_dir():
    """The exact cases; missing ones skip the test, except under CI."""
    folder = _path("VARDEL_GOLDEN_DIR")
    if not (folder / "runs" / "cases.tsv").exists():
        if os.environ.get("CI"):
            pytest.fail(f"exact cases missing at {folder}")
        pytest.skip(f"exact cases not found at {folder}")
    return folder


@pytest.fixture
def run_program(tmp_path):
    """run_program(binary, *args) runs it in a fresh folder under tmp_path and
    returns (completed process, folder)."""
    count = 0

    def run(binary, *args, timeout=600):
        nonlocal count
        count += 1
        folder = tmp_path / f"run{count}"
        folder.mkdir()
        done = subprocess.run([str(binary), *map(str, args)], cwd=folder, capture_output=True,
                              text=True, timeout=timeout)
        return done, folder

    return run
