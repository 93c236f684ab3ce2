#!/usr/bin/env bash
# Start-up time and memory of quillstar against a bare WebKitGTK program (minimal-webkit) that
# loads the same page. For each run and program: milliseconds from launch until the entry page
# has finished loading, then the resident memory (VmRSS) of the process and everything it
# started (web, network and sandbox helper processes), summed. Prints the medians and the
# quillstar/minimal ratios. Each launch gets a fresh home and XDG folders, so the engine's
# caches start cold for both; the first launch of each program is a warm-up and not counted.
#
#   bench/startup.sh [-n RUNS] [-b BUILD_DIR] [--settle SECONDS] [--timeout SECONDS]
#
# BUILD_DIR (default: build) must hold quillstar and bench/minimal-webkit:
#   ninja -C build quillstar minimal-webkit
# Without a display it runs on a virtual one (Xvfb with openbox); without a session bus, under
# dbus-run-session, as the tests do.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=5
build="$root/build"
settle=1        # seconds between "loaded" and reading memory, so the first paint has happened
load_timeout=30 # seconds one launch may take to load the page

usage() { sed -n '2,14s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --timeout) load_timeout="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then echo "-n wants a positive number" >&2; exit 2; fi
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "no build folder: $build" >&2; exit 2; }
quillstar_bin="$build/quillstar"
minimal_bin="$build/bench/minimal-webkit"
for bin in "$quillstar_bin" "$minimal_bin"; do
  if [ ! -x "$bin" ]; then
    echo "missing $bin (ninja -C $build quillstar minimal-webkit)" >&2
    exit 2
  fi
done

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${QUILLSTAR_BENCH_IN_BUS:-}" ] &&
   command -v dbus-run-session >/dev/null; then
  QUILLSTAR_BENCH_IN_BUS=1 exec dbus-run-session -- bash "${BASH_SOURCE[0]}" -n "$runs" -b "$build" \
    --settle "$settle" --timeout "$load_timeout"
fi

# shellcheck source=scripts/virtual-display.sh
source "$root/scripts/virtual-display.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/quillstar-bench-XXXXXX")"
server_pid=""
result=""
app_pid=""
drain_pid=""

stop_app() {
  if [ -n "$app_pid" ]; then
    # Its own session and process group: the whole group goes, helpers included.
    kill -TERM -- "-$app_pid" 2>/dev/null || true
    local i
    for i in $(seq 1 30); do
      kill -0 -- "-$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
  fi
  if [ -n "$drain_pid" ]; then
    kill "$drain_pid" 2>/dev/null || true
    wait "$drain_pid" 2>/dev/null || true
    drain_pid=""
  fi
}

cleanup() {
  stop_app
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  stop_virtual_display
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${DISPLAY:-}" ]; then
  start_virtual_display
  echo "No display: using a virtual one (Xvfb $DISPLAY with openbox)."
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The stand-in page for the bare program, served from loopback by a plain static server.
www="$root/resources/www"
python3 -u -m http.server --bind 127.0.0.1 --directory "$www" 0 >"$work/http.log" 2>&1 &
server_pid=$!
minimal_url=""
for _ in $(seq 1 100); do
  if port="$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -n 1)" && [ -n "$port" ]; then
    minimal_url="http://127.0.0.1:$port/index.html"
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$minimal_url" ]; then
  echo "the static page server did not start:" >&2
  cat "$work/http.log" >&2
  exit 1
fi

# The application's bundle: the same page, and a test port of its own so a running copy of the
# application (or another engineer's test) cannot be in the way.
bundle="$work/bundle"
mkdir -p "$bundle"
cp -R "$www" "$bundle/www"
app_port="$(free_port)"
sed "s#^</dict>#\t<key>FernhillLocalTest</key>\n\t<true/>\n\t<key>FernhillLocalTestOriginPort</key>\n\t<integer>$app_port</integer>\n</dict>#" \
  "$root/resources/Info.plist" >"$bundle/Info.plist"

# Wall-clock seconds with microseconds, without starting a process.
now() { local t="$EPOCHREALTIME"; printf -v "$1" '%s' "${t/,/.}"; }

# "<VmRSS> <Pss>" in kB, each summed over a process and all its descendants. RSS counts the
# shared libraries once per process; PSS splits shared pages between their users.
tree_memory_kb() {
  local top="$1"
  local -A parent_of=()
  local stat pid rest ppid
  for stat in /proc/[0-9]*/stat; do
    read -r rest <"$stat" 2>/dev/null || continue
    pid="${rest%% *}"
    rest="${rest##*) }"         # after the command name, which may hold spaces
    ppid="${rest#* }"; ppid="${ppid%% *}"
    parent_of[$pid]="$ppid"
  done
  local rss=0 pss=0 p q kb
  for p in "${!parent_of[@]}"; do
    q="$p"
    while [ -n "$q" ] && [ "$q" != "$top" ] && [ "$q" -gt 1 ]; do q="${parent_of[$q]:-}"; done
    [ "$q" = "$top" ] || continue
    kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)"
    rss=$((rss + ${kb:-0}))
    kb="$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)"
    pss=$((pss + ${kb:-0}))
  done
  echo "$rss $pss"
}

# Launches one program, waits for its "page loaded" line, reads its memory, stops it.
# Sets result to "<ms> <rss kB> <pss kB>"; fails when the page does not load in time. It runs in this
# shell (not in a command substitution) so the exit trap always knows what to stop.
measure() {
  local name="$1" marker="$2"; shift 2
  local run_dir="$work/run-$name-$RANDOM"
  mkdir -p "$run_dir"/{home,config,data,cache,runtime}
  chmod 700 "$run_dir/runtime"
  mkfifo "$run_dir/out"

  local start
  now start
  (
    cd "$run_dir/home"
    exec setsid env HOME="$run_dir/home" XDG_CONFIG_HOME="$run_dir/config" XDG_DATA_HOME="$run_dir/data" \
      XDG_CACHE_HOME="$run_dir/cache" XDG_RUNTIME_DIR="$run_dir/runtime" GDK_BACKEND=x11 \
      QUILLSTAR_LOG_STDERR=1 QUILLSTAR_BUNDLE="$bundle" "$@" </dev/null >"$run_dir/out" 2>&1
  ) &
  app_pid=$!

  local fd line status loaded="" deadline=$((SECONDS + load_timeout))
  exec {fd}<"$run_dir/out"
  while [ "$SECONDS" -lt "$deadline" ]; do
    status=0
    IFS= read -r -t 1 -u "$fd" line || status=$?
    if [ "$status" -eq 0 ]; then
      if [[ "$line" == *"$marker"* ]]; then
        now loaded
        break
      fi
      printf '%s\n' "$line" >>"$run_dir/log"
    elif [ "$status" -le 128 ]; then
      break # end of output: the program is gone
    fi        # else a read timeout: keep waiting
  done
  # Keep reading so the program never blocks on a full pipe.
  cat <&"$fd" >>"$run_dir/log" &
  drain_pid=$!
  exec {fd}<&-

  if [ -z "$loaded" ]; then
    echo "$name: the page did not load within ${load_timeout}s; its output:" >&2
    tail -n 30 "$run_dir/log" >&2 || true
    stop_app
    return 1
  fi
  sleep "$settle"
  local memory
  memory="$(tree_memory_kb "$app_pid")"
  stop_app
  rm -rf "$run_dir"
  result="$(awk -v a="$start" -v b="$loaded" 'BEGIN { printf "%.1f", (b - a) * 1000 }') $memory"
}

measure_quillstar() { measure quillstar "WebView: H5 加载完成:" "$quillstar_bin"; }
measure_minimal() { measure minimal "loaded " "$minimal_bin" --stay "$minimal_url"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Warm-up launch of each program (not counted)..."
measure_minimal
measure_quillstar

: >"$work/minimal.txt"
: >"$work/quillstar.txt"
printf '%-4s %12s %9s %9s %14s %9s %9s\n' run "minimal ms" "RSS MiB" "PSS MiB" "quillstar ms" "RSS MiB" "PSS MiB"
for i in $(seq 1 "$runs"); do
  # Alternate which goes first, so neither always meets a busier machine.
  if [ $((i % 2)) -eq 1 ]; then
    measure_minimal; m="$result"; measure_quillstar; q="$result"
  else
    measure_quillstar; q="$result"; measure_minimal; m="$result"
  fi
  echo "$m" >>"$work/minimal.txt"
  echo "$q" >>"$work/quillstar.txt"
  awk -v i="$i" -v m="$m" -v q="$q" 'BEGIN {
    split(m, a, " "); split(q, b, " ")
    printf "%-4s %12.1f %9.1f %9.1f %14.1f %9.1f %9.1f\n", i, a[1], a[2] / 1024, a[3] / 1024, b[1], b[2] / 1024, b[3] / 1024
  }'
done

mt="$(cut -d' ' -f1 "$work/minimal.txt" | median)"
mr="$(cut -d' ' -f2 "$work/minimal.txt" | median)"
mp="$(cut -d' ' -f3 "$work/minimal.txt" | median)"
qt="$(cut -d' ' -f1 "$work/quillstar.txt" | median)"
qr="$(cut -d' ' -f2 "$work/quillstar.txt" | median)"
qp="$(cut -d' ' -f3 "$work/quillstar.txt" | median)"
echo
awk -v mt="$mt" -v mr="$mr" -v mp="$mp" -v qt="$qt" -v qr="$qr" -v qp="$qp" -v n="$runs" 'BEGIN {
  printf "median of %d runs   start-up to page loaded   RSS (app + helpers)   PSS (app + helpers)\n", n
  printf "minimal-webkit      %12.1f ms %21.1f MiB %17.1f MiB\n", mt, mr / 1024, mp / 1024
  printf "quillstar           %12.1f ms %21.1f MiB %17.1f MiB\n", qt, qr / 1024, qp / 1024
  printf "quillstar/minimal   %12.2fx %22.2fx %18.2fx\n", qt / mt, qr / mr, qp / mp
}'
