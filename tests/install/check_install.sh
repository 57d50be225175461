#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a small
# outside program against it with find_package(Vardel) and with pkg-config,
# and imports the Python module from it.
#   check_install.sh BUILD_DIR CONSUMER_SOURCE_DIR PYTHON
set -eu
build=$1
consumer=$2
python=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
libdir=$(dirname "$(find "$prefix" -name libvardel.so -print -quit)")
soname=$(readelf -d "$libdir/libvardel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
test "$soname" = libvardel.so.0
test -f "$prefix/include/vardel/vardel.hpp"

echo "== find_package(Vardel)"
cmake -S "$consumer" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$scratch/configure.log"
cmake --build "$scratch/cmake-build" > "$scratch/build.log"
LD_LIBRARY_PATH=$libdir "$scratch/cmake-build/consumer" "$scratch/cmake.wav"

echo "== pkg-config --cflags --libs vardel"
# The header's folder as a plain path and the standard its header needs:
# nothing of libsndfile's.
cflags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags vardel | sed "s/ *$//")
test "$cflags" = "-I$prefix/include -std=c++20" || { echo "pkg-config --cflags: $cflags" >&2; exit 1; }
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vardel)
# No -std of its own: the compiler's default (C++17 for GCC 12) would fail.
# shellcheck disable=SC2086
c++ "$consumer/main.cpp" $flags -o "$scratch/pkg-consumer"
LD_LIBRARY_PATH=$libdir "$scratch/pkg-consumer" "$scratch/pkg.wav"

echo "== import vardel"
# The module links libvardel.so and finds the one installed in the prefix
# (its RPATH), with no LD_LIBRARY_PATH.
cd "$scratch"
core=$(find "$prefix/lib/python3/dist-packages/vardel" -name '_core.*.so' -print -quit)
readelf -d "$core" | grep -q "NEEDED.*\[$soname\]"
env -u LD_LIBRARY_PATH PYTHONPATH=$prefix/lib/python3/dist-packages "$python" -c '
import pathlib, sys, vardel
assert pathlib.Path(vardel.__file__).parent.joinpath("py.typed").exists()
assert pathlib.Path(vardel.__file__).parent.joinpath("__init__.pyi").exists()
print("vardel", vardel.__version__, "from", pathlib.Path(vardel.__file__).parent)
'
echo "== vardel-batch from the prefix"
# Not Python's own prefix, and no PYTHONPATH: the script finds the module
# installed beside it.
version=$(env -u PYTHONPATH LD_LIBRARY_PATH="$libdir" "$prefix/bin/vardel-batch" --version)
test "$version" = "vardel-batch $(PYTHONPATH=$prefix/lib/python3/dist-packages "$python" -c 'import vardel; print(vardel.__version__)')"
env -u PYTHONPATH LD_LIBRARY_PATH="$libdir" "$prefix/bin/vardel-batch" --num-imf 8 --threshold 0.5 \
  --workers 1 --out "$scratch/batch" "$consumer/../../../examples/tones.wav" 2> "$scratch/batch.log"
test -f "$scratch/batch/tones/k8_t0.5.wav"
for program in Vardel vardel-inspect vardel-sweep; do
  test -x "$prefix/bin/$program"
done
echo "== Vardel from the prefix"
# It links libvardel.so and finds the one installed beside it (its RPATH),
# with no LD_LIBRARY_PATH: one run on the example, in the scratch folder.
mkdir "$scratch/vardel-run"
(cd "$scratch/vardel-run" && env -u LD_LIBRARY_PATH "$prefix/bin/Vardel" \
  "$consumer/../../../examples/tones.wav" out.wav 8 0.5 off > run.log)
test -f "$scratch/vardel-run/out.wav"
readelf -d "$prefix/bin/Vardel" | grep -q "NEEDED.*\[$soname\]"
test -f "$prefix/share/man/man1/vardel-sweep.1.gz"
# The packages' copyright and changelog are for the packages alone.
test ! -e "$prefix/share/doc"
