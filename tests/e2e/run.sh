#!/usr/bin/env bash
# Runs the end-to-end tests against build/zelmor-edr-ui (builds nothing) under Xvfb and a private session bus.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export ZELMOR_UI_BINARY="${ZELMOR_UI_BINARY:-$repo/build/zelmor-edr-ui}"
if [ ! -x "$ZELMOR_UI_BINARY" ]; then
  echo "end-to-end tests need $ZELMOR_UI_BINARY (build it first)" >&2
  exit 1
fi
mkdir -p "$repo/build/e2e"
tests=("$here"/test_*.py)
if [ "$#" -gt 0 ]; then tests=("$@"); fi
exec xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session -- python3 "$here/runner.py" "${tests[@]}"
