#!/usr/bin/env bash
# Times `wc -l` and the dashboard's line count (get_dashboard through zelmor-invoke) on one 2 GiB
# logs.jsonl of ~1 KB lines, in a private temporary folder removed at the end.
# Usage: bench/compare_wc.sh [build-dir]   (default: build)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
invoke="$build/zelmor-invoke"
[ -x "$invoke" ] || { echo "no $invoke; build the zelmor-invoke target first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/zelmor-compare-wc.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
python3 - "$work/data/logs.jsonl" <<'PY'
import sys
line = ('{"timestamp":"2026-12-16T03:20:00+00:00","log_name":"Security","event_id":4625,'
        '"provider_name":"Microsoft-Windows-Security-Auditing","level":4,"machine_name":"WKS-FIN-042",'
        '"record_id":%d,"message":"' + 'm' * 800 + '"}\n')
chunk = ''.join(line % i for i in range(4096)).encode()
with open(sys.argv[1], 'wb') as out:
    written = 0
    while written < 2 << 30:
        out.write(chunk)
        written += len(chunk)
PY
: > "$work/data/threats.jsonl"
cat "$work/data/logs.jsonl" > /dev/null  # warm the page cache for both

now() { date +%s%N; }
best_wc=""; best_dash=""; best_idle=""
for _ in 1 2 3; do
  # The runner's own start and stop, measured on a pool command that reads no file.
  t0=$(now); (cd "$work" && echo '{"id":1,"cmd":"get_service_status"}' | "$invoke" > /dev/null); t1=$(now)
  ms=$(( (t1 - t0) / 1000000 )); [ -z "$best_idle" ] || [ "$ms" -lt "$best_idle" ] && best_idle=$ms
  t0=$(now); wc -l "$work/data/logs.jsonl" > /dev/null; t1=$(now)
  ms=$(( (t1 - t0) / 1000000 )); [ -z "$best_wc" ] || [ "$ms" -lt "$best_wc" ] && best_wc=$ms
  t0=$(now); (cd "$work" && echo '{"id":1,"cmd":"get_dashboard"}' | "$invoke" > "$work/answer"); t1=$(now)
  ms=$(( (t1 - t0) / 1000000 )); [ -z "$best_dash" ] || [ "$ms" -lt "$best_dash" ] && best_dash=$ms
done
grep -o '"logs_count":[0-9]*' "$work/answer"
echo "wc -l: ${best_wc} ms; get_dashboard: ${best_dash} ms, of which runner start-up ${best_idle} ms (best of 3)"
