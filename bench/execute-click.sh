#!/usr/bin/env bash
# One plain pixel click executed on the desktop tests' fixture window (at least 1500 elements)
# against one observation of the same window, in one run, in the throw-away desktop session the
# desktop tests use. Prints both median rates and their ratio (the execution scans the window
# once, the observation twice).
#
#   bench/execute-click.sh [-b BUILD_DIR] [Google Benchmark flags]
#
# BUILD_DIR (default: build) is configured with -DQUILLSTAR_GUI=ON -DQUILLSTAR_BENCH=ON
# -DBUILD_TESTING=ON and must hold the program and the fixture:
#   ninja -C build bench_execute_click desktop_fixture
# Needs at-spi2-core and, without a display, Xvfb and openbox.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then sed -n '2,12s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0; fi
if [ "${1:-}" = "-b" ]; then build="$2"; shift 2; fi
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "no build folder: $build" >&2; exit 2; }
program="$build/bench/bench_execute_click"
desktop_file="$build/tests/desktop-app/org.quillstar.DesktopFixture.desktop"
if [ ! -x "$program" ] || [ ! -f "$desktop_file" ]; then
  echo "missing $program or $desktop_file (ninja -C $build bench_execute_click desktop_fixture)" >&2
  exit 2
fi
exec "$root/scripts/desktop-session.sh" --desktop-file "$desktop_file" -- "$program" "$@"
