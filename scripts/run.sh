#!/usr/bin/env bash
# Installs what is missing, builds Fenlowe and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENLOWE_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/bin/fenlowe "$@"
