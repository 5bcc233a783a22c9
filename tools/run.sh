#!/usr/bin/env bash
# Opens the studio in the program's own window.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it on a desktop, or under a virtual one: xvfb-run -a $BUILD/vellor-filters" >&2
  exit 1
fi
# The program takes no arguments; as root it turns the engine's sandbox off by itself.
exec "$BUILD/vellor-filters"
