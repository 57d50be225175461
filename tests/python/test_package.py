"""The Debian packages: cpack -G DEB from the build tree gives libvardel0,
libvardel-dev, python3-vardel and vardel; their control fields and file
lists; lintian finds no error and no warning beyond those docs/developing.md
lists; and unpacked together into one scratch root (dpkg -x), every program,
the module and a C++ consumer run from there, not from the build tree."""

import gzip
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vardel

BUILD = Path(os.environ.get("VARDEL_BUILD_DIR") or Path(vardel.__file__).resolve().parents[2])
SOURCE = Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"
CONSUMER = SOURCE / "tests" / "install" / "consumer"
CPACK = os.environ.get("VARDEL_CPACK") or shutil.which("cpack")
PYTHON_TAG = f"cpython-{sys.version_info.major}{sys.version_info.minor}"
VERSION = vardel.__version__
MULTIARCH = "x86_64-linux-gnu"
LIB = f"/usr/lib/{MULTIARCH}"
PY = "/usr/lib/python3/dist-packages/vardel"
DIST_INFO = f"/usr/lib/python3/dist-packages/vardel-{VERSION}.dist-info"


def run(command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          timeout=600, **kwargs)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    if shutil.which("dpkg-deb") is None or CPACK is None:
        pytest.fail("cpack and dpkg-deb are needed (Debian: cmake, dpkg)")
    folder = tmp_path_factory.mktemp("deb")
    run([CPACK, "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", folder])
    debs = {deb.name.split("_")[0]: deb for deb in folder.glob("*.deb")}
    assert sorted(debs) == ["libvardel-dev", "libvardel0", "python3-vardel", "vardel"], debs
    for name, deb in debs.items():
        assert deb.name == f"{name}_{VERSION}_amd64.deb"
    return debs


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


def names(relations):
    return {r.strip().split()[0] for r in relations.split(",") if r.strip()}


PYTHON_RANGE = {f"python3 (>= 3.{sys.version_info.minor})",
                f"python3 (<< 3.{sys.version_info.minor + 1})"}


@pytest.mark.parametrize("package,section,depends,exact", [
    # Found by dpkg-shlibdeps from what each links, and named for what is
    # loaded at run time; the OpenMP runtime is the compiler's.
    ("libvardel0", "libs", {"libc6", "libstdc++6", "libsndfile1"}, set()),
    ("libvardel-dev", "libdevel", {"libvardel0"}, {f"libvardel0 (= {VERSION})"}),
    # The module and the programs link libvardel0 and reach libsndfile and
    # the OpenMP runtime through it alone.
    ("python3-vardel", "python", {"python3", "python3-numpy", "libc6"},
     PYTHON_RANGE | {f"libvardel0 (>= {VERSION})"}),
    ("vardel", "science", {"libplplot17", "plplot-driver-cairo", "python3", "libc6"},
     {f"python3-vardel (= {VERSION})", f"libvardel0 (>= {VERSION})"}),
])
def test_control_fields(packages, package, section, depends, exact):
    deb = packages[package]
    assert field(deb, "Package") == package
    assert field(deb, "Version") == VERSION
    assert field(deb, "Source") == "vardel"
    assert field(deb, "Section") == section
    listed = field(deb, "Depends")
    assert depends <= names(listed), listed
    assert exact <= {d.strip() for d in listed.split(",")}, listed
    openmp = {n for n in names(listed) if n == "libgomp1" or n.startswith("libomp5")}
    if package == "libvardel0":
        assert openmp, listed
    else:
        assert not openmp and "libsndfile1" not in names(listed), listed
    if package == "vardel":
        assert {"python3-distributed", "python3-dask"} <= names(field(deb, "Recommends"))


def contents(deb):
    # mode, owner, size, date, time, path (then "-> target" for a link)
    listed = [line.split() for line in run(["dpkg-deb", "-c", deb]).splitlines()]
    return {row[5].lstrip("."): row for row in listed if not row[5].endswith("/")}


FILES = {
    "libvardel0": {f"{LIB}/libvardel.so.{VERSION}", f"{LIB}/libvardel.so.0"},
    "libvardel-dev": {
        # The public headers, file by file.
        *(f"/usr/include/vardel/{p.name}" for p in (SOURCE / "include/vardel").glob("*.hpp")),
        f"{LIB}/libvardel.so", f"{LIB}/pkgconfig/vardel.pc",
        f"{LIB}/cmake/Vardel/VardelConfig.cmake", f"{LIB}/cmake/Vardel/VardelConfigVersion.cmake",
        f"{LIB}/cmake/Vardel/VardelTargets.cmake"},
    "python3-vardel": {
        f"{PY}/__init__.py", f"{PY}/__init__.pyi", f"{PY}/_api.py", f"{PY}/_batch_index.py",
        f"{PY}/_docs.py", f"{PY}/_errors.py", f"{PY}/_grid.py",
        f"{PY}/py.typed", f"{PY}/_core.{PYTHON_TAG}-x86_64-linux-gnu.so",
        f"{DIST_INFO}/METADATA", f"{DIST_INFO}/entry_points.txt", f"{DIST_INFO}/top_level.txt",
        # The batch's package, file by file.
        *(f"{PY}/batch/{p.name}" for p in (SOURCE / "python/vardel/batch").glob("*.py"))},
    "vardel": {
        "/usr/bin/Vardel", "/usr/bin/vardel-inspect", "/usr/bin/vardel-sweep",
        "/usr/bin/vardel-batch", "/usr/share/man/man1/Vardel.1.gz",
        "/usr/share/man/man1/vardel-inspect.1.gz", "/usr/share/man/man1/vardel-sweep.1.gz",
        "/usr/share/man/man1/vardel-batch.1.gz"},
}


@pytest.mark.parametrize("package", sorted(FILES))
def test_file_lists(packages, package):
    files = set(contents(packages[package]))
    doc = f"/usr/share/doc/{package}"
    expected = FILES[package] | {f"{doc}/copyright", f"{doc}/changelog.gz"}
    # Only its own files, each in one package only.
    assert {f for f in files if not f.endswith("-release.cmake")} == expected, sorted(files)
    assert not [f for f in files if "test" in f.lower() or "CMakeFiles" in f], sorted(files)


def test_library_package_has_shlibs_and_a_trigger_not_scripts(packages, tmp_path):
    run(["dpkg-deb", "-e", packages["libvardel0"], tmp_path / "control"])
    control = {p.name for p in (tmp_path / "control").iterdir()}
    assert "postinst" not in control and "postrm" not in control, control
    assert (tmp_path / "control/shlibs").read_text() == \
        f"libvardel 0 libvardel0 (>= {VERSION})\n"
    assert (tmp_path / "control/triggers").read_text().split() == ["activate-noawait", "ldconfig"]


def module_environment(packages, root, library_root):
    """For the module unpacked at root: the library's package unpacked
    apart (at library_root), where the loader is told to look, as it looks
    in /usr/lib/MULTIARCH once both are installed."""
    run(["dpkg-deb", "-x", packages["libvardel0"], library_root])
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONPATH=str(root / "usr/lib/python3/dist-packages"),
               LD_LIBRARY_PATH=str(library_root / LIB.lstrip("/")))
    return env


def dynamic_section(path):
    """The libraries an ELF file asks for and the RPATH or RUNPATH it carries."""
    text = run(["readelf", "-d", path])
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", text))
    paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^]]*)\]", text)
    return needed, paths


@pytest.mark.parametrize("package,path", [
    ("vardel", "/usr/bin/Vardel"),
    ("vardel", "/usr/bin/vardel-inspect"),
    ("vardel", "/usr/bin/vardel-sweep"),
    ("python3-vardel", f"{PY}/_core.{PYTHON_TAG}-x86_64-linux-gnu.so"),
])
def test_programs_and_module_link_the_shared_library_without_an_rpath(packages, tmp_path,
                                                                      package, path):
    """Each links libvardel.so.0 rather than a copy of its own, and under /usr
    finds it where the loader looks: no RPATH, as Debian wants."""
    run(["dpkg-deb", "-x", packages[package], tmp_path])
    needed, paths = dynamic_section(tmp_path / path.lstrip("/"))
    assert "libvardel.so.0" in needed, needed
    assert "libsndfile.so.1" not in needed, needed
    assert paths == [], paths


def test_module_package_removes_the_byte_code_python_wrote(packages, tmp_path):
    """Byte-code is no file of the package: its prerm takes it away, so that
    removing the package leaves no folder that imports as an empty namespace
    package. Run here on a root of the package unpacked, with the prerm's
    folder moved there."""
    run(["dpkg-deb", "-e", packages["python3-vardel"], tmp_path / "control"])
    prerm = tmp_path / "control" / "prerm"
    assert prerm.stat().st_mode & 0o111, "prerm is not executable"
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", packages["python3-vardel"], root])
    env = module_environment(packages, root, tmp_path / "library")
    run([sys.executable, "-c", "import vardel, vardel.batch"], env=env, cwd=tmp_path)
    module = root / PY.lstrip("/")
    assert (module / "__pycache__").is_dir()
    script = prerm.read_text()
    assert f'"{PY}"' in script, script
    (tmp_path / "prerm").write_text(script.replace(f'"{PY}"', f'"{module}"'))
    run(["sh", tmp_path / "prerm", "remove"])
    # What dpkg then removes: every file of the package.
    for path in contents(packages["python3-vardel"]):
        (root / path.lstrip("/")).unlink()
    for folder in sorted((p for p in root.rglob("*") if p.is_dir()), reverse=True):
        folder.rmdir()  # only empty folders are left: nothing Python wrote
    assert not module.exists()


def test_module_metadata_is_found_by_importlib(packages, tmp_path):
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", packages["python3-vardel"], root])
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = str(root / "usr/lib/python3/dist-packages")
    script = ("import importlib.metadata as m\n"
              "print(m.version('vardel'))\n"
              "print(sorted(m.requires('vardel')))\n"
              "print([e.value for e in m.entry_points(group='console_scripts', "
              "name='vardel-batch')])\n")
    lines = run([sys.executable, "-c", script], env=env, cwd=tmp_path).splitlines()
    assert lines == [VERSION, str(sorted(['numpy', 'dask; extra == "batch"',
                                          'distributed; extra == "batch"'])),
                     str(["vardel.batch:main"])], lines


def test_two_packagings_of_one_build_are_the_same_bytes(packages, tmp_path):
    """Every file carries the release's time (SOURCE_DATE_EPOCH, unless the
    packager sets one), not the build's: a file touched since changes
    nothing."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    os.utime(BUILD / "CPackConfig.cmake")
    run([CPACK, "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", tmp_path], env=env)
    for name, deb in packages.items():
        again = tmp_path / deb.name
        assert again.read_bytes() == deb.read_bytes(), name
    for row in contents(packages["vardel"]).values():
        assert (row[3], row[4]) == ("2026-12-25", "00:00"), row


def test_changelog_names_this_version(packages, tmp_path):
    run(["dpkg-deb", "-x", packages["vardel"], tmp_path])
    first = gzip.decompress((tmp_path / "usr/share/doc/vardel/changelog.gz").read_bytes())
    assert first.decode().startswith(f"vardel ({VERSION}) ")


def accepted_warnings():
    """The lintian warnings docs/developing.md lists, each with its reason."""
    text = (SOURCE / "docs" / "developing.md").read_text()
    section = text.split("### What lintian still says", 1)[1].split("\n#", 1)[0]
    return set(re.findall(r"^\| `W: ([a-z0-9-]+)` \|", section, re.MULTILINE))


def test_lintian_finds_no_error(packages):
    if shutil.which("lintian") is None:
        pytest.fail("lintian is needed (Debian: lintian)")
    done = subprocess.run(["lintian", "--no-cfg", *map(str, packages.values())],
                          capture_output=True, text=True, timeout=600)
    tags = [line for line in done.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    errors = [t for t in tags if t.startswith("E: ")]
    assert not errors, "\n".join(tags)
    unlisted = [t for t in tags if t.split()[2] not in accepted_warnings()]
    assert not unlisted, "lintian warnings not listed in docs/developing.md:\n" + \
        "\n".join(unlisted)
    assert done.returncode == 0, done.stdout + done.stderr


def test_everything_runs_from_the_packages_unpacked_together(packages, tmp_path):
    root = tmp_path / "root"
    for deb in packages.values():
        run(["dpkg", "-x", deb, root])
    usr = root / "usr"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(LD_LIBRARY_PATH=str(usr / "lib" / MULTIARCH),
               PYTHONPATH=str(usr / "lib/python3/dist-packages"))
    work = tmp_path / "run"
    work.mkdir()

    # Each program.
    stdout = run([usr / "bin/Vardel", EXAMPLES / "tones.wav", "out.wav", 8, 0.5, "off"],
                 cwd=work, env=env)
    assert stdout.endswith("### FIM ###\n")
    run([usr / "bin/vardel-inspect", EXAMPLES / "tones.wav", 8, 0.5, "report"], cwd=work,
        env=env)
    assert (work / "report" / "windows.csv").is_file()
    run([usr / "bin/vardel-sweep", "--num-imf", "6,8", "--threshold", "0.5", EXAMPLES /
         "tones.wav", "grid"], cwd=work, env=env)
    assert (work / "grid").is_dir() and any((work / "grid").iterdir())
    assert run([usr / "bin/vardel-batch", "--version"], env=env) == f"vardel-batch {VERSION}\n"
    run([usr / "bin/vardel-batch", "--num-imf", 8, "--threshold", 0.5, "--workers", 1,
         "--out", work / "batch", EXAMPLES / "tones.wav"], cwd=work, env=env)
    assert (work / "batch" / "summary.csv").is_file()

    # The module, from the root, gives what the packaged program wrote.
    where = run([sys.executable, "-c", "import vardel; print(vardel.__file__)"], env=env,
                cwd=tmp_path)
    assert Path(where.strip()).is_relative_to(root), where
    script = ("import sys, vardel\n"
              "x, info = vardel.read(sys.argv[1])\n"
              "y, _ = vardel.process(x, 8, 0.5)\n"
              "vardel.write(sys.argv[3], y, info)\n"
              "assert open(sys.argv[2], 'rb').read() == open(sys.argv[3], 'rb').read()\n")
    run([sys.executable, "-c", script, EXAMPLES / "tones.wav", work / "out.wav",
         work / "module.wav"], env=env, cwd=tmp_path)

    # A C++ consumer with find_package(Vardel), and one with pkg-config,
    # built and run against the root alone.
    run(["cmake", "-S", CONSUMER, "-B", tmp_path / "consumer", f"-DCMAKE_PREFIX_PATH={usr}"],
        env=env)
    run(["cmake", "--build", tmp_path / "consumer"], env=env)
    assert "windows" in run([tmp_path / "consumer/consumer", work / "cmake.wav"], env=env)
    pc = dict(env, PKG_CONFIG_PATH=str(usr / "lib" / MULTIARCH / "pkgconfig"))
    # /usr/include left out; the standard the header needs asked for.
    assert run(["pkg-config", "--cflags", "vardel"], env=pc).split() == ["-std=c++20"]
    flags = run(["pkg-config", f"--define-variable=prefix={usr}", "--cflags", "--libs",
                 "vardel"], env=pc).split()
    assert flags == [f"-I{usr}/include", "-std=c++20", f"-L{usr}/lib/{MULTIARCH}", "-lvardel"], \
        flags
    # No -std of the consumer's own: GCC 12's default, C++17, has no std::span.
    run(["c++", CONSUMER / "main.cpp", *flags, "-o", tmp_path / "pkg-consumer"], env=env)
    assert "windows" in run([tmp_path / "pkg-consumer", work / "pkg.wav"], env=env)
