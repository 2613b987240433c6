#!/usr/bin/env bash
# Builds the fuzz preset and runs the fuzz targets, in one of two modes:
#   replay [AT_ONCE] [targets...]          every target over its whole corpus, then a fixed number of
#                                          inputs from a fixed seed: the same commit gives the same answer
#                                          (ZELMOR_FUZZ_RUNS inputs, 20000 by default; seed ZELMOR_FUZZ_SEED, 1)
#   search SECONDS [AT_ONCE] [targets...]  an open-ended search for that long per target, seeded by the
#                                          clock; an input that fails is copied into the target's corpus,
#                                          and inputs that reach new code are merged into it, to commit
#                                          with the fix so that every replay keeps them
# A small quarantine keeps freed memory in reuse: page faults otherwise cost most of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-replay}
shift $(( $# > 0 ? 1 : 0 ))
case "$mode" in
  replay) seconds=0 ;;
  search) seconds=${1:?search needs a number of seconds}; shift ;;
  *) echo "usage: scripts/fuzz.sh replay [AT_ONCE] [targets...] | search SECONDS [AT_ONCE] [targets...]" >&2; exit 2 ;;
esac
parallel=${1:-4}
shift $(( $# > 0 ? 1 : 0 ))
runs=${ZELMOR_FUZZ_RUNS:-20000}
seed=${ZELMOR_FUZZ_SEED:-1}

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
  local target=$1 mode=$2 seconds=$3 runs=$4 seed=$5 work=$6
  local corpus=tests/fuzz/corpus/$target
  # New inputs go to a copy, never straight into the seeds in the repository.
  cp -r "$corpus" "$work/$target.corpus"
  local budget=(-runs="$runs" -seed="$seed")
  # The time-out only catches a hang; no input comes near it, at any load.
  [ "$mode" = search ] && budget=(-max_total_time="$seconds")
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32 UBSAN_OPTIONS=print_stacktrace=1
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
  if (cd "$work" && "../fuzz/$target" "${budget[@]}" -reload=0 -artifact_prefix="$target." -rss_limit_mb=2048 -timeout=300 \
      -print_final_stats=1 "$target.corpus" >"$target.log" 2>&1); then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs" \
         "over $(find "$corpus" -type f | wc -l) corpus inputs," \
         "$(grep -E '^stat::average_exec_per_sec' "$work/$target.log" | awk '{print $2}')/s"
    if [ "$mode" = search ]; then
      # Only a smallest set of inputs that reach what the corpus does not is added.
      (cd "$work" && "../fuzz/$target" -set_cover_merge=1 "../../../$corpus" "$target.corpus" >"$target.merge.log" 2>&1) &&
        echo "$target: $(grep -oE '[0-9]+ new files with [0-9]+ new features' "$work/$target.merge.log" || echo 'nothing new') merged into $corpus"
    fi
  else
    echo "$target: FAILED (log: $work/$target.log)"
    tail -n 40 "$work/$target.log"
    if [ "$mode" = search ]; then
      for found in "$work/$target".*-*; do
        [ -f "$found" ] || continue
        cp "$found" "$corpus/${found##*/$target.}" && echo "$target: kept ${found##*/$target.} in $corpus"
      done
    fi
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" |
  xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$mode" "$seconds" "$runs" "$seed" "$work"
