#!/usr/bin/env bash
# The benchmark: every command whole-process against its peer command in one paired run, then the
# window's start-up and memory against MiniBrowser; prints the whole table with ratios, targets and
# the load average. Reading page frame numbers for the window's memory takes root.
#   bash bench/run.sh [--repetitions N] [--runner-repetitions N] [--window-runs N]
#   ZELMOR_BENCH_BASELINE=other/build/zelmor-invoke bash bench/run.sh
#       adds that build's runner (and the zelmor-edr-ui beside it) as the "before" column
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
cmake --preset default >/dev/null
cmake --build --preset default -j 3 --target zelmor-invoke zelmor-edr-ui >/dev/null
if [ -z "${ZELMOR_BENCH_BASELINE:-}" ]; then
  echo "no before column: ZELMOR_BENCH_BASELINE=path/to/another/build/zelmor-invoke adds one" >&2
fi
exec python3 "$repo/bench/run.py" "$@"
