#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-fuzz/) and runs each for a bounded time from its seed corpus. A crash, a sanitizer
# report or a broken invariant fails the run; the input that did it is kept in build-fuzz/.
#
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLSTAR_FUZZ=ON -DQUILLSTAR_SANITIZE=ON -DQUILLSTAR_WERROR=OFF \
  -DQUILLSTAR_GUI=OFF -DQUILLSTAR_BENCH=OFF -DBUILD_TESTING=OFF </dev/null
cmake --build build-fuzz -j "$(nproc)" --target local_web_server_request_fuzzer </dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {
  local target="$1" seeds="$2"
  # The seeds stay as they are in the repository; what the run discovers goes to a scratch copy.
  local corpus="build-fuzz/corpus-$target"
  rm -rf "$corpus"
  mkdir -p "$corpus" "build-fuzz/artifacts"
  cp "$seeds"/* "$corpus"/
  # libFuzzer's progress lines run to thousands; they go to a log so that what ends the CI
  # output is the verdict. A failed run prints the log from the report's first line: a
  # sanitizer report with its stacks and shadow bytes runs past any fixed tail.
  local log="build-fuzz/$target.log"
  echo "== Fuzzing $target for ${seconds}s (log: $log)"
  if "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/artifacts/$target-" -print_final_stats=1 "$corpus" \
    </dev/null >"$log" 2>&1; then
    grep -E '^(Done|stat::)' "$log" || true
  else
    local first
    first="$(grep -n -m1 -E '^==[0-9]+== ?ERROR|: runtime error: ' "$log" | cut -d: -f1 || true)"
    if [[ -n "$first" ]]; then sed -n "${first},\$p" "$log"; else tail -n 80 "$log"; fi
    echo "fuzzing $target failed" >&2
    return 1
  fi
}

run_target local_web_server_request_fuzzer fuzz/corpus/request
