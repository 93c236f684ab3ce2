#!/usr/bin/env bash
# Builds Quillstar with its tests and runs them all: the layering check, the whole suite (GUI
# tests on a virtual display of their own), the unit tests and the GTK web view's tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests once more under
# ThreadSanitizer, then a bounded fuzzing run of the loopback server. Exits non-zero when
# anything fails. Needs no display and no tty.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/install-deps.sh </dev/null
# Everything the suite needs is installed now: a test that finds a tool, data file or display
# missing fails instead of skipping.
export QUILLSTAR_STRICT_TESTS=1

# The sanitizer builds serve this run only: each goes once its tests have passed, so that the run
# never holds more than the plain build and one of them (QUILLSTAR_KEEP_SANITIZER_BUILDS=1 keeps
# them for a later run to build on). A build whose tests failed stays, to run them again.
discard_build() {
  if [[ "${QUILLSTAR_KEEP_SANITIZER_BUILDS:-0}" != 1 ]]; then
    rm -rf -- "$1" || echo "could not remove $1" >&2
  fi
}
# What each build takes of the disk and what is left, so that a run that fills the disk says so
# before it fails.
disk_report() { echo "-- $1 takes $(du -sh "$1" | cut -f1); $(df -h --output=avail . | tail -1 | tr -d ' ') left on the disk"; }

echo "== Build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DQUILLSTAR_GUI=ON </dev/null
cmake --build build -j "$jobs" </dev/null
disk_report build

echo "== Layering"
# Each failing step is named again at the very end, with the tests it failed, so that the last
# lines of a long run say what went wrong.
failures=()
fail_step() {
  local step="$1" dir="${2:-}"
  failures+=("$step")
  local list="$dir/Testing/Temporary/LastTestsFailed.log"
  if [[ -n "$dir" && -s "$list" ]]; then
    while IFS= read -r line; do failures+=("    $line"); done <"$list"
  fi
}
# CTest leaves the list of a run without failures as it was: an old list must not name tests
# that a later run, failing for another reason, never failed.
forget_failed_tests() { rm -f "$1/Testing/Temporary/LastTestsFailed.log"; }
# Also when a build stops the run early: the steps that failed before it are named all the same.
finished=0
report() {
  local status="$1"
  stop_virtual_display
  if ((status != 0 && !finished)); then failures+=("the run stopped early (exit $status)"); fi
  if ((${#failures[@]})); then
    echo "== FAILED"
    printf '%s\n' "${failures[@]}"
  fi
}
bash scripts/check-layers.sh build || fail_step "layering"

# shellcheck source=scripts/virtual-display.sh
source scripts/virtual-display.sh
trap 'report $?' EXIT
start_virtual_display
echo "== Tests (virtual display $DISPLAY)"

# One session bus for every application the tests start, gone with the run. The desktop tests
# (tests/Desktop) run in this ctest run too, serially, each in a throw-away session of its own
# that CTest starts through scripts/desktop-session.sh (its own session and accessibility buses
# and XDG folders, on this display).
in_session() {
  if command -v dbus-run-session >/dev/null; then dbus-run-session -- "$@"; else "$@"; fi
}

forget_failed_tests build
in_session ctest --test-dir build --output-on-failure -j "$jobs" </dev/null || fail_step "tests (build/)" build

echo "== Build with sanitizers (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DQUILLSTAR_SANITIZE=ON -DQUILLSTAR_GUI=OFF -DQUILLSTAR_BENCH=OFF </dev/null
cmake --build build-asan -j "$jobs" </dev/null
disk_report build-asan

echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
forget_failed_tests build-asan
if ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" </dev/null; then
  discard_build build-asan
else
  fail_step "unit tests under ASan/UBSan (build-asan/)" build-asan
fi

# The GTK web view under the same sanitizers, on the virtual display: a view handed to a delegate
# that drops it on its time-out, frames decided late, a time-out ended by the commit. Only the
# web view's tests are built (label gui-asan), not the application. The web-process extension
# stays uninstrumented: WebKit loads it into its own web process, which has no sanitizer runtime.
# detect_leaks=0: GTK, fontconfig and WebKit keep allocations for the life of the process, which
# LeakSanitizer reports as leaks.
echo "== GTK web view tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan-gtk/)"
cmake -S . -B build-asan-gtk -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DQUILLSTAR_SANITIZE=ON -DQUILLSTAR_GUI=ON -DQUILLSTAR_BENCH=OFF </dev/null
cmake --build build-asan-gtk -j "$jobs" --target gtk_webview_tests quillstar_webextension </dev/null
disk_report build-asan-gtk
if nm -D --undefined-only build-asan-gtk/webextension/libquillstar-webextension.so | grep -q '__asan\|__ubsan'; then
  echo "the web-process extension was built with a sanitizer" >&2
  fail_step "uninstrumented web-process extension"
fi
forget_failed_tests build-asan-gtk
if ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1" \
  in_session ctest --test-dir build-asan-gtk -L gui-asan --output-on-failure </dev/null; then
  discard_build build-asan-gtk
else
  fail_step "GTK web view tests under ASan/UBSan (build-asan-gtk/)" build-asan-gtk
fi

# ThreadSanitizer cannot share a build with AddressSanitizer. Any report fails the test that
# made it (exit code 66). No suppressions: the unit suite is clean, third-party code included.
echo "== Build with ThreadSanitizer (build-tsan/)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DQUILLSTAR_TSAN=ON -DQUILLSTAR_GUI=OFF -DQUILLSTAR_BENCH=OFF </dev/null
cmake --build build-tsan -j "$jobs" </dev/null
disk_report build-tsan

echo "== Unit tests under ThreadSanitizer"
forget_failed_tests build-tsan
if TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs" </dev/null; then
  discard_build build-tsan
else
  fail_step "unit tests under TSan (build-tsan/)" build-tsan
fi

echo "== Fuzzing the loopback server's request handling (clang, ASan + UBSan, bounded)"
bash scripts/fuzz.sh 60 </dev/null || fail_step "fuzzing"

finished=1
if ((${#failures[@]})); then exit 1; fi
echo "== All passed"
