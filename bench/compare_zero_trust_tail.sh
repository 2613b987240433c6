#!/usr/bin/env bash
# Compares analyze_zero_trust over 1 GiB threats.jsonl and logs.jsonl with `tail -c 20480000` of
# both files; the analysis should take at most 150 ms and at most 3 times as long as the tails.
#   bash bench/compare_zero_trust_tail.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bench="$build/bench/zelmor_bench_zero_trust"
[[ -x "$bench" ]] || { echo "missing $bench (build the zelmor_bench_zero_trust target)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --data-dir "$work" --benchmark_format=json --benchmark_out="$work/bench.json" \
    --benchmark_out_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >/dev/null

best_tail=""
for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    tail -c 20480000 "$work/threats.jsonl" > /dev/null
    tail -c 20480000 "$work/logs.jsonl" > /dev/null
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    best_tail=$(awk -v t="$took" -v b="${best_tail:-$took}" 'BEGIN { print (t < b ? t : b) }')
done

for name in analyze_zero_trust read_tail_lines read_whole_windows; do
    ms=$(jq -r --arg n "$name" '.benchmarks[] | select((.name | startswith($n)) and .aggregate_name == "median") | .real_time' "$work/bench.json")
    ratio=$(awk -v m="$ms" -v t="$best_tail" 'BEGIN { print m / 1000 / t }')
    printf '%-24s %8.1f ms   %.2f x tail -c\n' "$name (median)" "$ms" "$ratio"
done
printf '%-24s %8.1f ms\n' "tail -c both (best of 5)" "$(awk -v t="$best_tail" 'BEGIN { print t * 1000 }')"
