#!/usr/bin/env bash
# Builds Quillstar and runs it. Without a display it starts a virtual one (Xvfb with openbox)
# and prints the page's address once the application serves it. Ctrl+C stops everything.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLSTAR_GUI=ON
cmake --build build --target quillstar

# shellcheck source=scripts/virtual-display.sh
source scripts/virtual-display.sh
trap stop_virtual_display EXIT

export QUILLSTAR_LOG_STDERR=1
headless=0
if [ -z "${DISPLAY:-}" ]; then
  start_virtual_display
  headless=1
  echo "No display: running on a virtual one (Xvfb $DISPLAY with openbox)."
fi

# The application's log goes to stderr; headless, the page's address is worth pointing out.
show_log() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    if [ "$headless" = 1 ] && [[ "$line" == *"LocalWebServer: 本地服务已启动: "* ]]; then
      echo "Page: ${line##*本地服务已启动: }"
    fi
  done
}

app=(build/quillstar)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  app=(dbus-run-session -- build/quillstar)
fi

status=0
"${app[@]}" "$@" 2> >(show_log) || status=$?
exit "$status"
