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

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0; fi
exec "$(dirname "${BASH_SOURCE[0]}")/desktop-bench.sh" bench_execute_click "$@"
