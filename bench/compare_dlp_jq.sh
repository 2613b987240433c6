#!/usr/bin/env bash
# Compares a DLP decision on the 100 MB events file of bench_dlp with `jq -c . file > out` over
# the same file; the decision should take at most 0.3 times as long.
#   bash bench/compare_dlp_jq.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bench="$build/bench/zelmor_bench_dlp"
[[ -x "$bench" ]] || { echo "missing $bench (build the zelmor_bench_dlp target)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --write-events "$work/dlp_events.jsonl"
echo "events file: $(stat -c %s "$work/dlp_events.jsonl") bytes, $(wc -l < "$work/dlp_events.jsonl") lines"

best_jq=""
for _ in 1 2 3; do
    start=$(date +%s.%N)
    jq -c . "$work/dlp_events.jsonl" > "$work/out.jsonl"
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    best_jq=$(awk -v t="$took" -v b="${best_jq:-$took}" 'BEGIN { print (t < b ? t : b) }')
done
rm -f "$work/dlp_events.jsonl" "$work/out.jsonl"

"$bench" --benchmark_format=json --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null
for name in BM_DecideAgentForm BM_DecideConsoleForm BM_RewriteOnly; do
    ms=$(jq -r --arg n "$name" '.benchmarks[] | select(.name | startswith($n)) | .real_time' "$work/bench.json")
    ratio=$(awk -v m="$ms" -v j="$best_jq" 'BEGIN { print m / 1000 / j }')
    printf '%-22s %8.1f ms   %.3f x jq\n' "$name" "$ms" "$ratio"
done
printf '%-22s %8.1f ms\n' "jq -c . (best of 3)" "$(awk -v j="$best_jq" 'BEGIN { print j * 1000 }')"
