#!/usr/bin/env bash
# Installs what is missing, builds both presets and runs every test (unit, integration, fuzz, end-to-end).
# The end-to-end tests need only the default build and spend most of their time waiting on the window, so they
# run beside the other legs, in a process group of their own; their output follows once those have ended.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

e2e_pid=
e2e_log=build/e2e-run.log
if [ -x tests/e2e/run.sh ]; then
  setsid bash tests/e2e/run.sh >"$e2e_log" 2>&1 &
  e2e_pid=$!
  # A leg that fails below ends the script: the end-to-end run ends with it, and what it printed is shown.
  trap 'if [ -n "$e2e_pid" ]; then kill -- "-$e2e_pid" 2>/dev/null; wait "$e2e_pid" 2>/dev/null || true; cat "$e2e_log"; fi' EXIT
fi

ctest --preset default

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --preset asan

# Every fuzz target over its corpus, then a fixed number of inputs from a fixed seed, four at a time.
bash scripts/fuzz.sh replay 4

node --test tests/js/

if [ -n "$e2e_pid" ]; then
  status=0
  wait "$e2e_pid" || status=$?
  e2e_pid=
  trap - EXIT
  echo "end-to-end tests:"
  cat "$e2e_log"
  exit "$status"
fi
