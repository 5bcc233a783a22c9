#!/usr/bin/env bash
# Opens the studio in the program's own window. Until the desktop program is built, chromium shows dist/
# from a loopback server instead.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ -x "$BUILD/vellor-filters" ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display. Run it on a desktop, or under a virtual one: xvfb-run -a $BUILD/vellor-filters" >&2
    exit 1
  fi
  # The program takes no arguments; as root it turns the engine's sandbox off by itself.
  exec "$BUILD/vellor-filters"
fi
port=${PORT:-8765}
node tools/serve.js dist "$port" &
trap 'kill $!' EXIT
sleep 0.5
url="http://app.localhost/vellor-filters/index.html"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  flags=(--host-resolver-rules="MAP app.localhost 127.0.0.1:$port" --user-data-dir="${XDG_DATA_HOME:-$HOME/.local/share}/vellor-filters-preview" --no-first-run)
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  chromium "${flags[@]}" "$url"
else
  echo "No display. The studio is served at http://127.0.0.1:$port/vellor-filters/index.html (Ctrl+C stops)."
  wait
fi
