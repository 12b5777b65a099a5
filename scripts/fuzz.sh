#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS (default
# 60) from its seed corpus and the inputs earlier runs kept, as many targets at
# once as there are processors. Findings land in
# build-fuzz/fuzz-findings; the exit status is 1 when any target failed.
# FENLOWE_QT_MAJOR=5 or 6 picks the Qt of a new build-fuzz (default: as CMake).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FENLOWE_FUZZ_BUILD:-build-fuzz}
# A new build folder is made with Ninja when it is installed; one made earlier
# keeps its generator. FENLOWE_CMAKE_OPTIONS: more CMake options (the test
# command's ccache and linker).
generator=()
[ -f "$build/CMakeCache.txt" ] || ! command -v ninja >/dev/null || generator=(-G Ninja)
# shellcheck disable=SC2086
CXX=clang++ cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_SANITIZE=ON \
  -DFENLOWE_TESTS=ON -DFENLOWE_FUZZ=ON -DFENLOWE_BENCH=OFF ${FENLOWE_QT_MAJOR:+-DFENLOWE_QT_MAJOR=$FENLOWE_QT_MAJOR} \
  ${FENLOWE_CMAKE_OPTIONS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" --target fenlowe_fuzzers
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build/fuzz-corpus" "$build/fuzz-findings"

# One target: its status, and its summary (or the end of its log) in NAME.out.
fuzz_one() {
  local target=$1 name
  name=$(basename "$target")
  name=${name#fuzz_}
  mkdir -p "$build/fuzz-corpus/$name"
  # -timeout: one input taking longer than 10 s is a finding too.
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" \
      "$build/fuzz-corpus/$name" "$build/fuzz-seeds/$name" 2>"$build/fuzz-findings/$name.log"; then
    { echo "== fuzz_$name: ${seconds} s"
      grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$build/fuzz-findings/$name.log" || true
    } >"$build/fuzz-findings/$name.out"
    return 0
  fi
  { echo "== fuzz_$name: ${seconds} s: FAILED"; tail -n 40 "$build/fuzz-findings/$name.log"; } \
    >"$build/fuzz-findings/$name.out"
  return 1
}

# As many targets at once as there are processors; each is one process.
jobs=$(nproc)
declare -A running=()
failed=()
reap() {
  local pid
  wait -n -p pid "${!running[@]}" && status=0 || status=$?
  cat "$build/fuzz-findings/${running[$pid]}.out"
  ((status == 0)) || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for target in "$build"/bin/fuzz_*; do
  while ((${#running[@]} >= jobs)); do reap; done
  name=$(basename "$target")
  fuzz_one "$target" &
  running[$!]=${name#fuzz_}
done
while ((${#running[@]})); do reap; done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/fuzz-findings)" >&2
  exit 1
fi
