"""The Debian package: cpack -G DEB from the build tree, its control fields and
file list, and the programs and the module run from it unpacked into a
scratch root (dpkg -x), not from the build tree."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vardel

BUILD = Path(os.environ.get("VARDEL_BUILD_DIR") or Path(vardel.__file__).resolve().parents[2])
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
CPACK = os.environ.get("VARDEL_CPACK") or shutil.which("cpack")
PYTHON_TAG = f"cpython-{sys.version_info.major}{sys.version_info.minor}"


def run(command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          timeout=600, **kwargs)
    assert done.returncode == 0, f"{command}: {done.stdout}{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if shutil.which("dpkg-deb") is None or CPACK is None:
        pytest.fail("cpack and dpkg-deb are needed (Debian: cmake, dpkg)")
    folder = tmp_path_factory.mktemp("deb")
    run([CPACK, "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", folder])
    (deb,) = folder.glob("vardel_*.deb")
    return deb


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


def test_control_fields(package):
    assert package.name == f"vardel_{vardel.__version__}_amd64.deb"
    assert field(package, "Package") == "vardel"
    assert field(package, "Version") == vardel.__version__
    depends = [d.strip() for d in field(package, "Depends").split(",")]
    names = {d.split()[0] for d in depends}
    # Found by dpkg-shlibdeps from what the programs link, and named for what
    # is loaded at run time.
    assert {"libsndfile1", "libplplot17", "plplot-driver-cairo", "python3-numpy",
            "python3", "libc6", "libstdc++6"} <= names, depends
    # The OpenMP runtime is the compiler's: GCC's libgomp or clang's libomp.
    assert "libgomp1" in names or any(n.startswith("libomp5") for n in names), depends
    minor = sys.version_info.minor
    assert f"python3 (>= 3.{minor})" in depends and f"python3 (<< 3.{minor + 1})" in depends
    recommends = {r.strip() for r in field(package, "Recommends").split(",")}
    assert {"python3-distributed", "python3-dask"} <= recommends


def test_file_list(package):
    # mode, owner, size, date, time, path (then "-> target" for a link)
    listed = {line.split()[5] for line in run(["dpkg-deb", "-c", package]).splitlines()}
    files = {path.lstrip(".") for path in listed if not path.endswith("/")}
    python = "/usr/lib/python3/dist-packages/vardel"
    expected = {
        "/usr/bin/Vardel", "/usr/bin/vardel-inspect", "/usr/bin/vardel-sweep",
        "/usr/bin/vardel-batch",
        "/usr/share/man/man1/Vardel.1", "/usr/share/man/man1/vardel-inspect.1",
        "/usr/share/man/man1/vardel-sweep.1", "/usr/share/man/man1/vardel-batch.1",
        "/usr/include/vardel/vardel.hpp",
        f"/usr/lib/libvardel.so.{vardel.__version__}", "/usr/lib/libvardel.so.0",
        "/usr/lib/libvardel.so",
        "/usr/lib/cmake/Vardel/VardelConfig.cmake",
        "/usr/lib/cmake/Vardel/VardelConfigVersion.cmake",
        "/usr/lib/cmake/Vardel/VardelTargets.cmake",
        "/usr/lib/pkgconfig/vardel.pc",
        f"{python}/__init__.py", f"{python}/__init__.pyi", f"{python}/_core.pyi",
        f"{python}/batch.py", f"{python}/py.typed",
        f"{python}/_core.{PYTHON_TAG}-x86_64-linux-gnu.so",
    }
    assert expected <= files, sorted(expected - files)
    # Nothing of the build tree or of the tests.
    assert not [f for f in files if "test" in f.lower() or "CMakeFiles" in f], sorted(files)
    assert all(f.startswith("/usr/") for f in files), sorted(files)


def test_programs_and_module_from_the_unpacked_package(package, tmp_path):
    root = tmp_path / "root"
    run(["dpkg", "-x", package, root])
    usr = root / "usr"
    env = dict(os.environ, LD_LIBRARY_PATH=str(usr / "lib"),
               PYTHONPATH=str(usr / "lib/python3/dist-packages"))

    work = tmp_path / "run"
    work.mkdir()
    stdout = run([usr / "bin/Vardel", EXAMPLES / "tones.wav", "out.wav", 8, 0.5, "off"],
                 cwd=work, env=env)
    assert stdout.endswith("### FIM ###\n")
    x, info = vardel.read(str(work / "out.wav"))
    assert x.shape == (8192, 1) and info.samplerate == 8000

    where = run([sys.executable, "-c", "import vardel; print(vardel.__file__)"], env=env,
                cwd=tmp_path)
    assert Path(where.strip()).is_relative_to(root), where
    # The packaged module gives what the packaged program wrote.
    script = ("import sys, numpy, vardel\n"
              "x, info = vardel.read(sys.argv[1])\n"
              "r = vardel.choose(vardel.decompose(x[:, 0], num_imf=8), threshold=0.5)\n"
              "vardel.write(sys.argv[3], r.output, info)\n"
              "a, b = vardel.read(sys.argv[2])[0], vardel.read(sys.argv[3])[0]\n"
              "assert (a.view(numpy.uint64) == b.view(numpy.uint64)).all()\n")
    run([sys.executable, "-c", script, EXAMPLES / "tones.wav", work / "out.wav",
         work / "module.wav"], env=env)

    assert run([usr / "bin/vardel-batch", "--version"], env=env) == \
        f"vardel-batch {vardel.__version__}\n"
    # The pkg-config file points into wherever the tree was unpacked.
    flags = run(["pkg-config", "--cflags-only-I", "--libs-only-L", "vardel"],
                env=dict(env, PKG_CONFIG_PATH=str(usr / "lib/pkgconfig"))).split()
    include = Path(next(f[2:] for f in flags if f.startswith("-I") and "pkgconfig" in f))
    library = Path(next(f[2:] for f in flags if f.startswith("-L")))
    assert (include / "vardel/vardel.hpp").resolve() == usr / "include/vardel/vardel.hpp"
    assert (library / "libvardel.so").resolve() == (usr / "lib/libvardel.so").resolve()
