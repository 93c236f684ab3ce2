#!/usr/bin/env bash
# A 256 MiB upload through PrinterLanHTTP against `curl -T` of the same file, both to nginx
# (`dav_methods PUT`, 192.168.77.2:18910) in the printer test network, in one run: median
# throughput of each, the ratio ours/curl (goal: at least 0.7) and the growth of our peak
# resident memory during an upload (goal: under 8 MiB).
#
#   bench/printer-upload.sh [-b BUILD_DIR] [-j JOBS] [--folder=PATH] [--rounds=N] [Google Benchmark flags]
#
# Needs root: the program runs through tests/Printer/printer-net.sh, which makes network
# namespaces and a veth pair (nothing changes in the machine's own network). BUILD_DIR (default:
# build) is configured with -DBUILD_TESTING=ON -DQUILLSTAR_BENCH=ON when it is not yet, and
# bench_printer_lan_upload is built in it with JOBS jobs (default: all processors). Needs nginx,
# curl, iproute2 and util-linux (scripts/install-deps.sh installs them). The file and the run's
# folder go under /var/tmp unless --folder says where; about 1.5 GB is written per run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
jobs="$(nproc)"

usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) passed+=("$1"); shift ;;
  esac
done
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then echo "-j wants a positive number" >&2; exit 2; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "printer-upload.sh needs root: the upload runs in a test network of network namespaces and a" >&2
  echo "veth pair (tests/Printer/printer-net.sh). Run it as root, e.g. sudo $0" >&2
  exit 1
fi
missing=()
for tool in curl:curl ip:iproute2 unshare:util-linux nsenter:util-linux; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then missing+=("${tool#*:}"); fi
done
if [ ! -x /usr/sbin/nginx ]; then missing+=(nginx); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

mkdir -p "$build"
build="$(cd "$build" && pwd)"
if ! grep -qs '^QUILLSTAR_BENCH:BOOL=ON' "$build/CMakeCache.txt" ||
  ! grep -qs '^BUILD_TESTING:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "Configuring $build"
  if ! out="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DQUILLSTAR_BENCH=ON </dev/null 2>&1)"; then
    printf '%s\n' "$out" | tail -n 40 >&2
    exit 1
  fi
fi
echo "Building bench_printer_lan_upload in $build"
if ! out="$(cmake --build "$build" -j "$jobs" --target bench_printer_lan_upload </dev/null 2>&1)"; then
  printf '%s\n' "$out" | tail -n 40 >&2
  exit 1
fi

exec "$root/tests/Printer/printer-net.sh" -- "$build/bench/bench_printer_lan_upload" "${passed[@]}"
