#!/usr/bin/env bash
# Runs a benchmark program on the desktop tests' fixture in the throw-away desktop session the
# desktop tests use; tree-scan.sh, execute-click.sh and text-entry.sh call it with theirs.
#
#   bench/desktop-bench.sh PROGRAM [-b BUILD_DIR] [Google Benchmark flags]
#
# PROGRAM is the target's name (bench_tree_scan, bench_execute_click, bench_text_entry).
# BUILD_DIR (default: build) is configured with -DQUILLSTAR_GUI=ON -DQUILLSTAR_BENCH=ON
# -DBUILD_TESTING=ON and must hold the program and the fixture:
#   ninja -C build PROGRAM desktop_fixture
# Needs at-spi2-core and, without a display, Xvfb and openbox.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0; fi
if [ $# -eq 0 ]; then echo "usage: $0 PROGRAM [-b BUILD_DIR] [Google Benchmark flags]" >&2; exit 2; fi
name="$1"
shift
build="$root/build"
if [ "${1:-}" = "-b" ]; then build="$2"; shift 2; fi
given="$build"
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "no build folder: $given" >&2; exit 2; }
program="$build/bench/$name"
desktop_file="$build/tests/desktop-app/org.quillstar.DesktopFixture.desktop"
if [ ! -x "$program" ] || [ ! -f "$desktop_file" ]; then
  echo "missing $program or $desktop_file (ninja -C $build $name desktop_fixture)" >&2
  exit 2
fi
exec "$root/scripts/desktop-session.sh" --desktop-file "$desktop_file" -- "$program" "$@"
