#!/usr/bin/env bash
# Installs what is missing, builds the console (the window program and what it is made of; the tests and
# benchmarks are left to scripts/test.sh) and opens it on the agent folder here, or on the sample agent folder
# when no config.toml is around; under Xvfb without a display.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/scripts/install-deps.sh"
# A configured build folder is reused: the build step re-runs CMake by itself when a list file changed.
[ -e "$repo/build/build.ninja" ] || (cd "$repo" && cmake --preset default >/dev/null)
cmake --build "$repo/build" -j "$(nproc)" --target zelmor-edr-ui

agent_dir="$PWD"
if [ ! -e "$agent_dir/config.toml" ]; then
  # The console writes into its agent folder (patch and zero-trust files, decisions), so it
  # works on a copy of the sample rather than on the files in the repository.
  agent_dir="$repo/build/sample-agent"
  [ -e "$agent_dir/config.toml" ] || { mkdir -p "$agent_dir" && cp -a "$repo/samples/agent/." "$agent_dir/"; }
fi
cd "$agent_dir"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$repo/build/zelmor-edr-ui" "$@"
fi
# Nobody sees this window: say where it is and how to photograph it. xvfb-run guards the display with an
# authority file of its own, which the picture command needs too.
exec xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  printf "zelmor-edr-ui: no display here; the window is on the virtual display %s (Ctrl+C stops it).\n" "$DISPLAY" >&2
  printf "Take a picture of it from another terminal with:\n  XAUTHORITY=%q import -display %q -window root console.png\n" \
    "$XAUTHORITY" "$DISPLAY" >&2
  exec dbus-run-session -- "$0" "$@"' "$repo/build/zelmor-edr-ui" "$@"
