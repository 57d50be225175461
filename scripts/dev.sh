#!/usr/bin/env bash
# Builds Vardel on Debian 12 from a checkout, installing the Debian packages
# the build needs when they are missing, then either runs it on the shipped
# examples or runs the whole test suite.
#
#   scripts/dev.sh example    Release build, then Vardel on examples/
#   scripts/dev.sh test       Release build with warnings as errors, then ctest;
#                             then the same suite under the sanitizers
#   scripts/dev.sh sanitize   only the suite under AddressSanitizer and
#                             UndefinedBehaviorSanitizer (build/sanitize)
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
)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

install_missing_packages() {
  local missing=() package
  for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# build DIR [extra cmake arguments]
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$dir" --parallel
}

run_examples() {
  local build_dir=$root/build/release
  build "$build_dir"
  # Every run rewrites arquivo.dat in its working directory: each example
  # runs in a folder of its own, outside the checkout.
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-example.XXXXXX")
  mkdir "$scratch/text" "$scratch/wav"
  (cd "$scratch/text" && "$build_dir/Vardel" "$root/examples/tones.txt" tones.out.wav 8 0.5)
  echo
  (cd "$scratch/wav" && "$build_dir/Vardel" "$root/examples/tones.wav" tones.out.wav 8 0.5 off)
  echo
  echo "Outputs (with each run's arquivo.dat) written to:"
  echo "  $scratch/text/tones.out.wav  (from examples/tones.txt: 64-bit float WAV, 44100 Hz)"
  echo "  $scratch/wav/tones.out.wav   (from examples/tones.wav: 16-bit WAV, 8000 Hz)"
}

run_tests() {
  local build_dir=$root/build/test
  build "$build_dir" -DVARDEL_WERROR=ON
  ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
}

# The library, the program and the tests with ASan and UBSan; any report
# ends the process that makes it, so the test that ran it fails. The tests
# set the sanitizer options they need themselves (tests/CMakeLists.txt).
run_sanitized_tests() {
  local build_dir=$root/build/sanitize
  build "$build_dir" -DVARDEL_SANITIZE=ON -DVARDEL_BUILD_BENCHMARKS=OFF
  ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
}

case "${1:-}" in
  example)
    install_missing_packages
    run_examples
    ;;
  test)
    install_missing_packages
    run_tests
    run_sanitized_tests
    ;;
  sanitize)
    install_missing_packages
    run_sanitized_tests
    ;;
  *)
    echo "usage: $0 example|test|sanitize" >&2
    exit 2
    ;;
esac
