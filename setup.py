"""Builds the compiled core vardel._core with the project's CMake for
setuptools (pyproject.toml holds the rest): only the module's target, into
setuptools' own build folder, for the Python that runs the build. The module
links the shared library libvardel, as the programs do; a wheel is
self-contained, so libvardel.so.0 goes beside the module, which finds it by
its RPATH ($ORIGIN)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
LIBRARY = "libvardel.so.0"


def version() -> str:
    """The project's version, as CMakeLists.txt states it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Vardel VERSION ([0-9.]+)", text).group(1)


def announce(text: str) -> None:
    """Says what the build does where a person sees it: pip keeps a build's
    output to itself (without -v) for the minute or two the compiler takes,
    so the line goes to the terminal, and to standard error for pip -v and
    for builds without one."""
    print(text, file=sys.stderr, flush=True)
    try:
        with open("/dev/tty", "w") as terminal:
            terminal.write(text + "\n")
    except OSError:
        pass  # no terminal: a log or CI


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        announce("vardel: compiling the C++ library and the module vardel._core with CMake "
                 f"(about 2 minutes; pip -v shows each step), for {sys.executable}")
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            # VARDEL_BUILD_TYPE: another CMake build type for a developer's
            # build (None: no optimisation, which compiles in a fraction of
            # the time and gives the same bits).
            f"-DCMAKE_BUILD_TYPE={os.environ.get('VARDEL_BUILD_TYPE', 'Release')}",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DVARDEL_BUILD_PYTHON=ON", "-DVARDEL_PYTHON_WHEEL=ON", "-DVARDEL_BUILD_TESTS=OFF",
            "-DVARDEL_BUILD_BENCHMARKS=OFF", "-DVARDEL_BUILD_INSPECT=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "vardel_python",
                        "--parallel", jobs], check=True)
        folder = build / "python" / "vardel"
        built = next(folder.glob("_core.*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # The library under its soname, the name the module asks the loader for.
        shutil.copyfile(folder / LIBRARY, target.parent / LIBRARY)


setup(version=version(), ext_modules=[Extension("vardel._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
