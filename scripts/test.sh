#!/usr/bin/env bash
# Installs what is missing, builds Fenlowe with AddressSanitizer and
# UndefinedBehaviorSanitizer against the default Qt, and runs every test suite
# and the fuzz targets; then builds it against the other Qt (5.15 or 6) without
# sanitizers and runs its test suites as well. Each part prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export QT_QPA_PLATFORM=offscreen
# Every build goes through ccache when it is there. Paths inside the tree are
# hashed relative to it, so a fresh clone in another folder reuses what an
# earlier run on the same machine compiled; the cache is ccache's own, in the
# user's cache folder.
# What is left of a build then is mostly linking some fifty programs, which
# lld does several times faster than ld.
options=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export FENLOWE_CMAKE_OPTIONS="${options[*]}"

# A new build folder is made with Ninja, which adds less to each step than make;
# one made earlier keeps the generator it has.
configure() {
  local dir=$1 generator=()
  shift
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" "${options[@]}" "$@" >/dev/null
}

SECONDS=0
build="build-test"
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DFENLOWE_SANITIZE=ON -DFENLOWE_TESTS=ON
cmake --build "$build" -j"$(nproc)"
(
  # Allocation stacks come from the frame-pointer unwinder, ASan's default: the
  # slow one reaches further into Qt's frames, but it made every allocation so
  # dear that the suites took a quarter longer, and no suppression needs it.
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --test-dir "$build" --output-on-failure -j2
  # Every fuzz target briefly, so a regression in a parser shows here too.
  scripts/fuzz.sh 30
)
qt=$(sed -n 's/^FENLOWE_QT_MAJOR:STRING=//p' "$build/CMakeCache.txt")
echo "== default Qt $qt, sanitized build and tests: ${SECONDS} s"

# The other Qt, so that a change that builds or behaves differently there shows too.
SECONDS=0
other=$((qt == 6 ? 5 : 6))
build_other="build-test-qt$other"
configure "$build_other" -DCMAKE_BUILD_TYPE=Debug -DFENLOWE_QT_MAJOR="$other" -DFENLOWE_SANITIZE=OFF \
  -DFENLOWE_TESTS=ON -DFENLOWE_BENCH=OFF
cmake --build "$build_other" -j"$(nproc)"
ctest --test-dir "$build_other" --output-on-failure -j2
echo "== Qt $other build and tests: ${SECONDS} s"

# The Debian packages, so packaging cannot rot: build, lint, check what they hold.
SECONDS=0
scripts/package.sh
lintian --fail-on error dist/fenlowe_*.deb dist/fenlowe-devsim_*.deb
scripts/check-package.sh
echo "== package build and checks: ${SECONDS} s"
