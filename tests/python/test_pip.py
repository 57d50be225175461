"""The module as a Python package: from a fresh copy of the checkout,
`pip install --no-build-isolation .` into a venv that sees Debian's packages,
and `python3 -m build --no-isolation --wheel`, each give a module that
imports and runs there; python/vardel-batch runs from the copy too."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vardel

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"

# Run in the venv: the one-call job on the example equals the build tree's.
CHECK = """
import sys, numpy, vardel
x, info = vardel.read(sys.argv[1])
y, choices = vardel.process(x, 8, 0.5)
numpy.save(sys.argv[2], y)
print(vardel.__file__)
"""


def run(command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          timeout=900, **kwargs)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def clean_environment():
    """Without the test run's PYTHONPATH, which names the build tree. The
    package is built without optimisation, in a third of a Release build's
    time: its files and links are a Release build's, and its bits must
    still be the build tree's (check_module), as every build's are."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "4"
    env["VARDEL_BUILD_TYPE"] = "None"
    return env


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """The checkout's files as git knows them (committed or not), without any build."""
    if not shutil.which("git") or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    copy = tmp_path_factory.mktemp("checkout") / "vardel"
    for name in filter(None, listed.decode().split("\0")):
        if (ROOT / name).is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, copy / name)
    return copy


def venv(folder):
    run([PYTHON, "-m", "venv", "--system-site-packages", folder], env=clean_environment())
    return folder / "bin" / "python"


def check_module(python, tmp_path, where):
    import numpy as np

    recording = ROOT / "examples" / "tones.wav"
    out = run([python, "-c", CHECK, recording, tmp_path / "y.npy"], env=clean_environment(),
              cwd=tmp_path)
    assert Path(out.strip()).is_relative_to(where), out
    x, _ = vardel.read(recording)
    expected, _ = vardel.process(x, 8, 0.5)
    assert np.load(tmp_path / "y.npy").tobytes() == expected.tobytes()


def test_pip_install_into_a_venv(source, tmp_path):
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
         "."], cwd=source, env=clean_environment())
    check_module(python, tmp_path, tmp_path / "venv")
    version = f"vardel-batch {vardel.__version__}\n"
    assert run([tmp_path / "venv/bin/vardel-batch", "--version"],
               env=clean_environment()) == version
    # The checkout's own script, with the venv's Python, finds the installed module.
    assert run([python, source / "python/vardel-batch", "--version"],
               env=clean_environment()) == version


def test_build_a_wheel(source, tmp_path):
    run([PYTHON, "-m", "build", "--no-isolation", "--wheel", "--outdir", tmp_path / "dist",
         source], env=clean_environment())
    (wheel,) = (tmp_path / "dist").glob("vardel-*.whl")
    assert wheel.name.startswith(f"vardel-{vardel.__version__}-cp{sys.version_info.major}"
                                 f"{sys.version_info.minor}-")
    import zipfile

    listed = set(zipfile.ZipFile(wheel).namelist())
    # Every file of the batch's package, whatever files it holds.
    batch = {f"vardel/batch/{p.name}" for p in (ROOT / "python/vardel/batch").glob("*.py")}
    assert "vardel/batch/__main__.py" in batch
    assert {"vardel/__init__.py", "vardel/_api.py", "vardel/__init__.pyi", "vardel/_errors.py",
            "vardel/_docs.py", "vardel/_grid.py", "vardel/py.typed",
            *batch} <= listed, sorted(listed)
    (core,) = [n for n in listed if n.startswith("vardel/_core.cpython-")]
    # Self-contained: the shared library beside the module, found by $ORIGIN.
    assert "vardel/libvardel.so.0" in listed, sorted(listed)
    with zipfile.ZipFile(wheel) as archive:
        archive.extract(core, tmp_path / "unpacked")
    dynamic = run(["readelf", "-d", tmp_path / "unpacked" / core])
    assert "Shared library: [libvardel.so.0]" in dynamic, dynamic
    assert "path: [$ORIGIN]" in dynamic, dynamic
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", wheel],
        env=clean_environment())
    check_module(python, tmp_path, tmp_path / "venv")
