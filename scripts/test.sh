#!/usr/bin/env bash
# Installs what is missing, builds Fenlowe with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DFENLOWE_SANITIZE=ON -DFENLOWE_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j2
# Every fuzz target briefly, so a regression in a parser shows here too.
scripts/fuzz.sh 30
# The Debian packages, so packaging cannot rot: build, lint, check what they hold.
package_start=$SECONDS
scripts/package.sh
lintian --fail-on error dist/fenlowe_*.deb dist/fenlowe-devsim_*.deb
scripts/check-package.sh
echo "Package step took $((SECONDS - package_start)) s"
