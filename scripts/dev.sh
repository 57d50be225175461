#!/usr/bin/env bash
# Builds Vardel on Debian 12 from a checkout, installing the Debian packages
# the build needs when they are missing, then either runs it on the shipped
# examples or runs the whole test suite.
#
#   scripts/dev.sh example    Release build of Vardel and vardel-inspect, then
#                             both on examples/, and what to look at
#   scripts/dev.sh test       Release build with warnings as errors, then ctest
#                             less the stress run; then the same suite under
#                             the sanitizers (CI runs the stress run too)
#   scripts/dev.sh stress     only the stress run: ten minutes of sound through
#                             the program (build/test)
#   scripts/dev.sh format     clang-format every C++ file in place
#   scripts/dev.sh lint       the layout check (clang-format), flake8 over
#                             every Python file, then clang-tidy over every
#                             source of the build and the fuzz targets
#                             (build/lint, build/lint-fuzz)
#   scripts/dev.sh sanitize   only the suite under AddressSanitizer and
#                             UndefinedBehaviorSanitizer (build/sanitize)
#   scripts/dev.sh fuzz [SECONDS [TARGET...]]
#                             clang build of the libFuzzer targets in fuzz/
#                             (build/fuzz), then each one for SECONDS (60)
set -euo pipefail

# Every Debian package the build and the tests need, in one place.
PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  libsndfile1-dev
  libgtest-dev
  googletest
  libbenchmark-dev
  libplplot-dev
  plplot-driver-cairo
  clang
  clang-format
  clang-tidy
  libclang-rt-14-dev
  libomp-dev
  pybind11-dev
  python3-dev
  python3-numpy
  python3-pytest
  python3-distributed
  python3-dask
  dpkg-dev
  lintian
  python3-venv
  python3-pip
  python3-setuptools
  python3-wheel
  python3-build
  python3-matplotlib
  python3-scipy
  espeak-ng
  sox
  bindfs
  flake8
  chromium
  chromium-driver
  python3-selenium
)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

install_missing_packages() {
  local missing=() package
  for package in "${PACKAGES[@]}"; do
    # Read whole, then matched: under pipefail, "| grep -q" can end the
    # writer with SIGPIPE and fail a pipeline whose text did match.
    local status
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    if [[ $status != *'install ok installed'* ]]; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# The sanitizer build: clang's, whose instrumented build took 0.63 of GCC's
# processor time for the same files (168 s against 268 s), and a second
# compiler over every file beside the plain build's GCC.
SANITIZE_OPTIONS=(-DCMAKE_CXX_COMPILER=clang++ -DVARDEL_SANITIZE=ON -DVARDEL_BUILD_BENCHMARKS=OFF)

# configure DIR [extra cmake arguments]
configure() {
  local dir=$1
  shift
  forget_other_compiler "$dir" "$@"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
}

# forget_other_compiler DIR [extra cmake arguments]: where the arguments name
# a compiler and the cache in DIR was made with another, that cache is
# removed. CMake would start it again by itself on the new compiler, but
# without the -D options given with it: build/sanitize made with GCC by an
# earlier version of this script came back as a build without the sanitizers.
forget_other_compiler() {
  local dir=$1 cache=$1/CMakeCache.txt compiler='' argument
  shift
  for argument in "$@"; do
    case $argument in
      -DCMAKE_CXX_COMPILER=*) compiler=${argument#-DCMAKE_CXX_COMPILER=} ;;
    esac
  done
  [ -n "$compiler" ] && [ -f "$cache" ] || return 0
  local wanted cached
  wanted=$(readlink -f "$(command -v "$compiler")" || true)
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  if [ -z "$cached" ] || [ "$(readlink -f "$(command -v "$cached")")" != "$wanted" ]; then
    echo "Configuring $dir afresh for $compiler"
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
}

# build DIR [extra cmake arguments]
build() {
  configure "$@"
  cmake --build "$1" --parallel
}

run_examples() {
  local build_dir=$root/build/release
  # Only the programs the example runs: no tests, benchmarks or Python module.
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  local targets=(Vardel)
  local cache
  cache=$(cmake -L -N "$build_dir" 2>/dev/null || true)
  if [[ $'\n'$cache == *$'\nVARDEL_BUILD_INSPECT:BOOL=ON'* ]]; then
    targets+=(vardel-inspect)
  fi
  cmake --build "$build_dir" --parallel --target "${targets[@]}"
  # Every run rewrites arquivo.dat in its working directory: each example
  # runs in a folder of its own, outside the checkout.
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-example.XXXXXX")
  mkdir "$scratch/text" "$scratch/wav"
  echo
  echo "== Vardel examples/tones.txt tones.out.wav 8 0.5"
  (cd "$scratch/text" && "$build_dir/Vardel" "$root/examples/tones.txt" tones.out.wav 8 0.5)
  echo
  echo "== Vardel examples/tones.wav tones.out.wav 8 0.5 off"
  (cd "$scratch/wav" && "$build_dir/Vardel" "$root/examples/tones.wav" tones.out.wav 8 0.5 off)
  local inspected=0
  if [ -x "$build_dir/vardel-inspect" ]; then
    echo
    echo "== vardel-inspect examples/tones.wav 8 0.5 report"
    "$build_dir/vardel-inspect" "$root/examples/tones.wav" 8 0.5 "$scratch/report" >/dev/null
    inspected=1
  fi
  cat <<EOF

What happened: each run split its input (tones.txt: 10240 numbers; tones.wav:
8192 samples, 1.02 s at 8000 Hz: a 3 Hz swing, tones at 37 Hz and 440 Hz, and
noise) into 8 intrinsic mode functions (IMFs), the fastest first, and a
residue. Every 1024 samples they
estimated a Hurst exponent for IMFs 4 to 8 and left out of those samples the
first IMF whose exponent exceeds 0.5 and every slower one. IMFs 1 to 3 and the
residue always stay. "Valor medio da primeira IMF extraida" is the mean number
of that first IMF left out; the text run printed its progress, the sound run
(verbose "off") only "### FIM ###".

Outputs, in $scratch:
  text/tones.out.wav  the rebuilt signal of examples/tones.txt: a text input
                      gives a mono WAV of 64-bit floats at 44,100 Hz
  wav/tones.out.wav   the rebuilt signal of examples/tones.wav, in the
                      input's own format: 16-bit WAV at 8000 Hz
  text/arquivo.dat, wav/arquivo.dat
                      each run's input samples as text, one per line: every
                      run leaves one in its working directory
EOF
  if [ "$inspected" -eq 1 ]; then
    cat <<EOF
  report/             vardel-inspect's view of the sound run: windows.csv
                      (every window's exponents and cut IMF), imfs.wav (each
                      IMF and the residue, one channel each), report.png/.svg,
                      and index.html: open it in a browser to listen to the
                      input, the output, the part taken out and each IMF

Look at report/report.png. From the top: the input (grey) under what the
output file holds (blue): the 3 Hz swing and the 37 Hz tone are gone, the
residue's slower wander stays; what was taken out, on its own scale; each window's exponents as colours (red above
the threshold), the cut IMF as a black step line and each IMF's mean frequency
on the left: IMF 6 (37 Hz) and every slower one are cut everywhere, IMF 5
(about 190 Hz) too in the middle windows; the same exponents as lines; then
the spectra: the part taken out (orange) holds the 37 Hz tone and all below
it, the output (blue) the 440 Hz tone and the noise above about 200 Hz.
docs/method.md says what the method keeps and removes, and why.
EOF
  else
    echo
    echo "vardel-inspect was not built (it needs PLplot: libplplot-dev, plplot-driver-cairo)."
  fi
}

# The suite, then the suite under the sanitizers; the stress run is left to CI
# (.ci/run), which runs it on its own. On two cores every step is bound by the
# processor but the plain suite, whose batch tests wait on their cluster at
# times (a worker stopped, a scheduler lost): the sanitizer build runs beside
# it at the lowest priority, so it takes mostly the cycles the tests leave
# idle (the cluster tests took about a tenth longer beside it, and half the
# build was done by the suite's end). It stays in this session: the kernel
# shares the processor between sessions first (autogroup), so a build in a
# session of its own would take half of it whatever its priority, and the
# cluster tests took more than twice as long. When the suite is done that
# build stops (ninja keeps what it finished and removes what it had not) and
# the rest is built at the usual priority.
run_tests() {
  local plain=$root/build/test sanitize=$root/build/sanitize
  build "$plain" -DVARDEL_WERROR=ON
  configure "$sanitize" "${SANITIZE_OPTIONS[@]}"
  local log=$sanitize/build.log
  nice -n 19 ninja -C "$sanitize" >"$log" 2>&1 &
  local builder=$!
  # shellcheck disable=SC2064 # the builder's id, now
  trap "kill $builder 2>/dev/null || true" EXIT
  local suite=0
  ctest --test-dir "$plain" --output-on-failure --parallel "$(nproc)" -LE stress || suite=$?
  kill "$builder" 2>/dev/null || true
  wait "$builder" || true
  trap - EXIT
  echo "== the sanitizer build beside the suite, until the suite ended (build/sanitize/build.log)"
  cat "$log"
  [ "$suite" -eq 0 ] || return "$suite"
  echo "== the rest of the sanitizer build"
  cmake --build "$sanitize" --parallel
  sanitized_suite
}

# The stress run alone, in the plain build: it measures the program's memory,
# which the sanitizers' own bookkeeping would swamp.
run_stress_test() {
  local build_dir=$root/build/test
  build "$build_dir" -DVARDEL_WERROR=ON
  ctest --test-dir "$build_dir" --output-on-failure -L stress
}

# The library, the program and the tests with ASan and UBSan; any report
# ends the process that makes it, so the test that ran it fails. The tests
# set the sanitizer options they need themselves (tests/CMakeLists.txt).
# The stress run is the plain build's.
run_sanitized_tests() {
  build "$root/build/sanitize" "${SANITIZE_OPTIONS[@]}"
  sanitized_suite
}

sanitized_suite() {
  ctest --test-dir "$root/build/sanitize" --output-on-failure --parallel "$(nproc)" -LE stress
}

# Every tracked C++ file, NUL-separated.
cxx_files() {
  git -C "$root" ls-files -z -- '*.cpp' '*.hpp'
}

# Every tracked Python file, the stubs and the script without a suffix
# included, NUL-separated.
python_files() {
  git -C "$root" ls-files -z -- '*.py' '*.pyi' python/vardel-batch
}

run_format() {
  cxx_files | (cd "$root" && xargs -0 clang-format -i)
}

# tidy DIR REGEX: the checks of .clang-tidy over the sources of DIR's
# compile_commands.json whose paths match REGEX; the log in DIR.
tidy() {
  local dir=$1 files=$2
  # run-clang-tidy needs only Python's standard library; Debian's
  # interpreter is named so that whatever python3 is first on PATH is not.
  /usr/bin/python3 "$(command -v run-clang-tidy)" -p "$dir" -quiet -j "$(nproc)" \
    "$files" >"$dir/clang-tidy.log" 2>&1 ||
    { grep -E -A3 'warning:|error:' "$dir/clang-tidy.log" >&2; return 1; }
}

# The layout of .clang-format on every tracked C++ file, flake8 (.flake8)
# over every tracked Python file, then the checks in .clang-tidy over every
# source of the build (configured, not built) and over the fuzz targets in a
# clang fuzzing configure. All run; any failing fails the whole.
run_lint() {
  local failed=0
  echo "Checking the layout"
  if ! cxx_files | (cd "$root" && xargs -0 clang-format --dry-run -Werror); then
    echo "The layout differs from .clang-format: scripts/dev.sh format applies it" >&2
    failed=1
  fi
  echo "Checking the Python files"
  # Debian's flake8, whichever python3 is first on PATH.
  python_files | (cd "$root" && xargs -0 /usr/bin/python3 -m flake8) || failed=1
  echo "Running clang-tidy"
  # Without the tests' precompiled header, so that a file that leaves out an
  # include it needs fails here.
  cmake -S "$root" -B "$root/build/lint" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
  tidy "$root/build/lint" "^$root/(src|tests|bench|python)/" || failed=1
  cmake -S "$root" -B "$root/build/lint-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=clang++ -DVARDEL_FUZZ=ON -DVARDEL_BUILD_TESTS=OFF \
    -DVARDEL_BUILD_BENCHMARKS=OFF >/dev/null
  tidy "$root/build/lint-fuzz" "^$root/fuzz/" || failed=1
  return "$failed"
}

FUZZ_TARGETS=(text_reader sound_reader rebuild)

# fuzz SECONDS [TARGET...]: each target starts from its seeds in
# fuzz/corpus/TARGET plus what earlier runs kept in build/fuzz/corpus/TARGET,
# and stops at the first crash, leak, sanitizer report, broken check or
# input that runs past the per-input limit, leaving the input in
# build/fuzz/artifacts/TARGET/.
run_fuzz() {
  local seconds=$1
  shift
  local targets=("$@")
  [ "${#targets[@]}" -gt 0 ] || targets=("${FUZZ_TARGETS[@]}")
  local build_dir=$root/build/fuzz
  build "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DVARDEL_FUZZ=ON \
    -DVARDEL_BUILD_TESTS=OFF -DVARDEL_BUILD_BENCHMARKS=OFF
  # The targets' scratch folders, which outlive them.
  local scratch=$build_dir/scratch
  local target
  for target in "${targets[@]}"; do
    local corpus=$build_dir/corpus/$target
    local artifacts=$build_dir/artifacts/$target/
    rm -rf "$scratch"
    mkdir -p "$corpus" "$artifacts" "$scratch"
    echo "Fuzzing $target for $seconds s"
    # A legitimate input takes well under a second; 30 s is a hang.
    TMPDIR=$scratch ASAN_OPTIONS=allocator_may_return_null=1 "$build_dir/fuzz/fuzz_$target" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 \
      "$corpus" "$root/fuzz/corpus/$target" ||
      { echo "fuzz_$target failed; the input is in $artifacts" >&2; return 1; }
  done
  rm -rf "$scratch"
}

case "${1:-}" in
  example)
    install_missing_packages
    run_examples
    ;;
  test)
    install_missing_packages
    run_tests
    ;;
  sanitize)
    install_missing_packages
    run_sanitized_tests
    ;;
  stress)
    install_missing_packages
    run_stress_test
    ;;
  format)
    install_missing_packages
    run_format
    ;;
  lint)
    install_missing_packages
    run_lint
    ;;
  fuzz)
    install_missing_packages
    shift
    run_fuzz "${1:-60}" "${@:2}"
    ;;
  *)
    echo "usage: $0 example|test|stress|sanitize|format|lint|fuzz [SECONDS [TARGET...]]" >&2
    exit 2
    ;;
esac
