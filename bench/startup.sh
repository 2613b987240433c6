#!/usr/bin/env bash
# Start-up benchmark of the console window under Xvfb: exec to DOMContentLoaded and resident memory.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
export ZELMOR_UI_BINARY="${ZELMOR_UI_BINARY:-$repo/build/zelmor-edr-ui}"
exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- python3 "$repo/bench/startup.py" "$@"
