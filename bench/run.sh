#!/usr/bin/env bash
# The benchmark: every command whole-process against its peer command in one paired run, then the
# window's start-up and memory; prints the table with ratios and the load average.
#   bash bench/run.sh [--repetitions N] [--window-runs N]
#   ZELMOR_BENCH_BASELINE=other/zelmor-invoke bash bench/run.sh   adds that runner as a "before" column
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target zelmor-invoke zelmor-edr-ui >/dev/null
exec python3 "$repo/bench/run.py" "$@"
