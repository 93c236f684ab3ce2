#!/usr/bin/env bash
# Throughput and memory of the loopback web server against nginx, both on 127.0.0.1 serving the
# same folder, one request per connection as the web view's requests are. For a 1 KiB and a
# 1 MiB file: requests per second of each server under wrk (2 threads, 32 connections, every
# request on a new connection), over ROUNDS rounds that alternate which server goes first;
# medians, the ours/nginx ratio, and each server's CPU time per request (which still tells them
# apart where wrk is the limit, as with the 1 MiB file). Then the growth of our server's peak
# resident memory (VmHWM) while curl fetches a 1 GiB file from it.
#
#   bench/server.sh [-b BUILD_DIR] [-j JOBS] [-r ROUNDS] [-d SECONDS] [--perf FILE]
#
# BUILD_DIR (default: build) is configured as scripts/test.sh does when it is not yet, and the
# host program (bench/local-web-server-host) is built in it. wrk and nginx-light are installed
# with apt when missing. --perf FILE also records our server with `perf record -g` for 5 s
# during a 1 MiB run and prints the top of `perf report`. Takes about three minutes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
jobs="$(nproc)"
rounds=3
duration=10
perf_out=""

usage() { sed -n '2,16s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

while [ $# -gt 0 ]; do
  case "$1" in
    -b) build="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -r) rounds="$2"; shift 2 ;;
    -d) duration="$2"; shift 2 ;;
    --perf) perf_out="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
for value in "$jobs" "$rounds" "$duration"; do
  if ! [[ "$value" =~ ^[1-9][0-9]*$ ]]; then echo "-j, -r and -d want positive numbers" >&2; exit 2; fi
done
if [ -n "$perf_out" ]; then perf_out="$(realpath -m -- "$perf_out")"; fi

# --- Tools -------------------------------------------------------------------------------------
extra=(wrk nginx-light curl python3)
if [ -n "$perf_out" ]; then extra+=(linux-perf); fi
bash "$root/scripts/install-deps.sh" "${extra[@]}" </dev/null
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# --- Host program ------------------------------------------------------------------------------
mkdir -p "$build"
build="$(cd "$build" && pwd)"
if ! grep -qs '^QUILLSTAR_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "Configuring $build"
  if ! out="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DQUILLSTAR_GUI=ON -DQUILLSTAR_BENCH=ON </dev/null 2>&1)"; then
    printf '%s\n' "$out" | tail -n 40 >&2
    exit 1
  fi
fi
echo "Building local-web-server-host in $build"
if ! out="$(cmake --build "$build" -j "$jobs" --target local-web-server-host </dev/null 2>&1)"; then
  printf '%s\n' "$out" | tail -n 40 >&2
  exit 1
fi
host_bin="$build/bench/local-web-server-host"

# --- Files and servers -------------------------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/quillstar-server-bench-XXXXXX")"
nginx_pid=""
host_pid=""
load_pids=()

stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${load_pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$host_pid"
  stop_pid "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

www="$work/www"
mkdir -p "$www"
echo '<!doctype html><title>bench</title>' >"$www/index.html"
head -c 1024 /dev/urandom >"$www/asset-1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$www/asset-1m.bin"
# Zeros: sending a file costs the same whatever it holds. Written out, not sparse, so the file
# is real page-cache data as an asset would be.
dd if=/dev/zero of="$www/file-1g.bin" bs=1M count=1024 status=none

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until `url` answers 200, or the process `pid` is gone.
wait_until_serving() {
  local name="$1" pid="$2" url="$3"
  for _ in $(seq 1 100); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$url" || true)" = 200 ]; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not come up" >&2
  return 1
}

nginx_port="$(free_port)"
nginx_user=""
# As root nginx wants to switch to a user; it stays root rather than touching another account.
if [ "$(id -u)" -eq 0 ]; then nginx_user="user root;"; fi
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
  }
}
EOF
# -e: the start-up messages go to the private log too, not to the system's.
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' \
  </dev/null >"$work/nginx/out.log" 2>&1 &
nginx_pid=$!
if ! wait_until_serving nginx "$nginx_pid" "http://127.0.0.1:$nginx_port/asset-1k.bin"; then
  cat "$work/nginx/out.log" "$work/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi

host_port="$(free_port)"
"$host_bin" "$www" "$host_port" </dev/null >"$work/host.log" 2>&1 &
host_pid=$!
if ! wait_until_serving "local-web-server-host" "$host_pid" "http://127.0.0.1:$host_port/asset-1k.bin"; then
  cat "$work/host.log" >&2
  exit 1
fi

# Both must serve the very bytes of each asset, or the comparison means nothing.
for asset in asset-1k.bin asset-1m.bin; do
  for port in "$host_port" "$nginx_port"; do
    if ! curl -sf --max-time 10 "http://127.0.0.1:$port/$asset" | cmp -s - "$www/$asset"; then
      echo "the server on port $port did not serve $asset correctly" >&2
      exit 1
    fi
  done
done

# --- Requests per second -----------------------------------------------------------------------
clock_ticks="$(getconf CLK_TCK)"

# CPU time (user + system, in clock ticks) of a process and its children: nginx's worker too.
cpu_ticks() {
  local total=0 pid ticks
  for pid in "$1" $(pgrep -P "$1" || true); do
    ticks="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || true)"
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

# Runs wrk against one server; prints its requests per second and the server's CPU time per
# request in microseconds. The CPU figure tells the servers apart where wrk itself is the limit
# (large files). Fails when any answer was not a success, so that errors never pass for speed.
# Socket errors are reported, not fatal: closing connections make wrk count some as errors.
run_wrk() {
  local port="$1" pid="$2" asset="$3" out="$work/wrk.out" before after
  before="$(cpu_ticks "$pid")"
  wrk -t2 -c32 -d"${duration}s" --timeout 5s -H 'Connection: close' "http://127.0.0.1:$port/$asset" \
    </dev/null >"$out" 2>&1 || { cat "$out" >&2; return 1; }
  after="$(cpu_ticks "$pid")"
  if grep -q 'Non-2xx' "$out"; then
    echo "wrk saw failed responses from port $port:" >&2
    cat "$out" >&2
    return 1
  fi
  if grep -q 'Socket errors' "$out"; then
    echo "  (port $port, $asset: $(grep 'Socket errors' "$out" | sed 's/^ *//'))" >&2
  fi
  awk -v ticks=$((after - before)) -v hz="$clock_ticks" '
    / requests in / { total = $1 }
    /^Requests\/sec:/ { rate = $2 }
    END { if (!rate || !total) exit 1; printf "%s %.1f\n", rate, ticks * 1e6 / hz / total }' "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "One request per connection (wrk -t2 -c32 -d${duration}s), $rounds rounds; CPU is the server's per request:"
printf '%-6s %-6s %12s %12s %10s %12s %12s\n' round asset "ours req/s" "nginx req/s" ours/nginx "ours CPU" "nginx CPU"
for asset in 1k 1m; do : >"$work/ours-$asset"; : >"$work/nginx-$asset"; : >"$work/ratio-$asset"; done
for round in $(seq 1 "$rounds"); do
  for asset in 1k 1m; do
    # Alternate which goes first, so neither always meets a warmer or busier machine.
    if [ $((round % 2)) -eq 1 ]; then
      ours="$(run_wrk "$host_port" "$host_pid" "asset-$asset.bin")"
      theirs="$(run_wrk "$nginx_port" "$nginx_pid" "asset-$asset.bin")"
    else
      theirs="$(run_wrk "$nginx_port" "$nginx_pid" "asset-$asset.bin")"
      ours="$(run_wrk "$host_port" "$host_pid" "asset-$asset.bin")"
    fi
    echo "$ours" >>"$work/ours-$asset"
    echo "$theirs" >>"$work/nginx-$asset"
    awk -v a="${ours%% *}" -v b="${theirs%% *}" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio-$asset"
    printf '%-6s %-6s %12.0f %12.0f %9.2fx %9.1f us %9.1f us\n' "$round" "$asset" "${ours%% *}" "${theirs%% *}" \
      "$(tail -n 1 "$work/ratio-$asset")" "${ours#* }" "${theirs#* }"
  done
done

# --- Peak memory while sending 1 GiB -----------------------------------------------------------
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$host_pid/status"; }
rss_before="$(status_kb VmRSS)"
# Writing 5 sets the peak back to the present size; where that is not allowed, the growth is
# counted from the present size to the peak, which overstates it if an earlier peak was higher.
if echo 5 2>/dev/null >"/proc/$host_pid/clear_refs"; then
  hwm_method="VmHWM after reset"
  hwm_before="$(status_kb VmHWM)"
else
  hwm_method="VmHWM over VmRSS (no reset allowed)"
  hwm_before="$rss_before"
fi
fetch="$(curl -s -o /dev/null --max-time 120 -w '%{http_code} %{size_download} %{speed_download}' \
  "http://127.0.0.1:$host_port/file-1g.bin")"
read -r fetch_code fetch_size fetch_speed <<<"$fetch"
if [ "$fetch_code" != 200 ] || [ "$fetch_size" != $((1024 * 1024 * 1024)) ]; then
  echo "the 1 GiB fetch failed: status $fetch_code, $fetch_size bytes" >&2
  exit 1
fi
hwm_after="$(status_kb VmHWM)"
growth_mib="$(awk -v a="$hwm_after" -v b="$hwm_before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
fetch_mibs="$(awk -v s="$fetch_speed" 'BEGIN { printf "%.0f", s / 1048576 }')"

# --- Summary -----------------------------------------------------------------------------------
echo
printf 'median of %d rounds %12s %12s %10s %12s %12s %11s\n' "$rounds" "ours req/s" "nginx req/s" ours/nginx \
  "ours CPU" "nginx CPU" "ours MiB/s"
for asset in 1k 1m; do
  size_kib=1
  [ "$asset" = 1m ] && size_kib=1024
  ours="$(cut -d' ' -f1 "$work/ours-$asset" | median)"
  theirs="$(cut -d' ' -f1 "$work/nginx-$asset" | median)"
  printf '%-19s %12.0f %12.0f %9.2fx %9.1f us %9.1f us %11.1f\n' "$asset asset" "$ours" "$theirs" \
    "$(median <"$work/ratio-$asset")" "$(cut -d' ' -f2 "$work/ours-$asset" | median)" \
    "$(cut -d' ' -f2 "$work/nginx-$asset" | median)" "$(awk -v r="$ours" -v k="$size_kib" 'BEGIN { print r * k / 1024 }')"
done
printf '1 GiB fetch (curl)   peak memory growth %s MiB (%s; RSS before %s MiB), %s MiB/s\n' "$growth_mib" \
  "$hwm_method" "$(awk -v a="$rss_before" 'BEGIN { printf "%.1f", a / 1024 }')" "$fetch_mibs"

# --- Profile (optional) ------------------------------------------------------------------------
if [ -n "$perf_out" ]; then
  echo
  echo "Recording our server for 5 s during a 1 MiB run (perf record -g -> $perf_out)"
  wrk -t2 -c32 -d8s -H 'Connection: close' "http://127.0.0.1:$host_port/asset-1m.bin" </dev/null >/dev/null 2>&1 &
  load_pids+=($!)
  sleep 1
  perf record -q -g -p "$host_pid" -o "$perf_out" -- sleep 5 </dev/null >/dev/null 2>&1
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
  perf report -i "$perf_out" --no-children --stdio -g none --percent-limit 0.5 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -n 10
fi
