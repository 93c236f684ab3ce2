#!/usr/bin/env bash
# Full tree scans per second of the desktop tests' fixture window (at least 1500 elements)
# against a naive python3-pyatspi walk of the same window, in one run, in the throw-away desktop
# session the desktop tests use. Prints both median rates and their ratio (goal: at least 2.0).
#
#   bench/tree-scan.sh [-b BUILD_DIR] [Google Benchmark flags]
#
# BUILD_DIR (default: build) is configured with -DQUILLSTAR_GUI=ON -DQUILLSTAR_BENCH=ON
# -DBUILD_TESTING=ON and must hold the program and the fixture:
#   ninja -C build bench_tree_scan desktop_fixture
# Needs python3-pyatspi, at-spi2-core and, without a display, Xvfb and openbox.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then sed -n '2,11s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0; fi
if [ "${1:-}" = "-b" ]; then build="$2"; shift 2; fi
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "no build folder: $build" >&2; exit 2; }
program="$build/bench/bench_tree_scan"
desktop_file="$build/tests/desktop-app/org.quillstar.DesktopFixture.desktop"
if [ ! -x "$program" ] || [ ! -f "$desktop_file" ]; then
  echo "missing $program or $desktop_file (ninja -C $build bench_tree_scan desktop_fixture)" >&2
  exit 2
fi
exec "$root/scripts/desktop-session.sh" --desktop-file "$desktop_file" -- "$program" "$@"
