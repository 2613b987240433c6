#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target over a copy of its seed corpus for a time budget.
# A small quarantine keeps freed memory in reuse: page faults otherwise cost most of each run.
# Usage: scripts/fuzz.sh [seconds per target (20)] [targets at once (4)] [target names...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
parallel=${2:-4}
shift $(( $# < 2 ? $# : 2 ))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
work=build/fuzz/run
rm -rf "$work"
mkdir -p "$work"
run_one() {
  local target=$1 seconds=$2 work=$3
  # The run adds what it finds to a copy, never to the seeds in the repository.
  cp -r "tests/fuzz/corpus/$target" "$work/$target.corpus"
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32 UBSAN_OPTIONS=print_stacktrace=1 \
      ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer \
      "../fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      "$target.corpus" >"$target.log" 2>&1); then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs," \
         "$(grep -E '^stat::average_exec_per_sec' "$work/$target.log" | awk '{print $2}')/s"
  else
    echo "$target: FAILED (log: $work/$target.log)"
    tail -n 40 "$work/$target.log"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$work"
