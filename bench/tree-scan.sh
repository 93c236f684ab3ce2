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

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0; fi
exec "$(dirname "${BASH_SOURCE[0]}")/desktop-bench.sh" bench_tree_scan "$@"
