#!/usr/bin/env bash
# Installs what is missing, builds both presets and runs every test (unit, integration, fuzz, end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --preset asan

# Every fuzz target over its corpus, then a fixed number of inputs from a fixed seed, four at a time.
bash scripts/fuzz.sh replay 4

node --test tests/js/

if [ -x tests/e2e/run.sh ]; then
  bash tests/e2e/run.sh
fi
