#!/usr/bin/env bash
# Opens the studio. Until the desktop host is built, chromium shows dist/ from a loopback server.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ -x "$BUILD/vellor-filters" ]; then
  args=()
  [ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
  exec "$BUILD/vellor-filters" "${args[@]}"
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
