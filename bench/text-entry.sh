#!/usr/bin/env bash
# Text entry on the desktop tests' fixture against bare tools, in one run, in the throw-away
# desktop session the desktop tests use: 2,000 characters typed into the entry by an executed
# "type" action (per character, and in blocks) against `xdotool type`, and an accessibility
# append that writes and reads back the text view's whole 1,000,000 UTF-16 units against a
# python3-pyatspi set_text_contents plus get_text of the same text. Prints the median rates and
# the ratios.
#
#   bench/text-entry.sh [-b BUILD_DIR] [Google Benchmark flags]
#
# BUILD_DIR (default: build) is configured with -DQUILLSTAR_GUI=ON -DQUILLSTAR_BENCH=ON
# -DBUILD_TESTING=ON and must hold the program and the fixture:
#   ninja -C build bench_text_entry desktop_fixture
# Needs at-spi2-core, xdotool, python3-pyatspi and, without a display, Xvfb and openbox.
set -euo pipefail

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0; fi
exec "$(dirname "${BASH_SOURCE[0]}")/desktop-bench.sh" bench_text_entry "$@"
