#!/usr/bin/env bash
# Runs a command in a test network of its own, as the printer transport tests need it: the
# command in a fresh network namespace (loopback and qs-app, 192.168.77.1/24), joined by a veth
# pair to a second namespace standing for the printers (qs-printer, 192.168.77.2/24 and
# 192.168.77.3/24); nobody answers at 192.168.77.9. The tests start their peers there with
# `nsenter --net=$QUILLSTAR_PRINTER_NS`. Nothing changes in the machine's own namespace, and
# both namespaces go with everything still running in them when the command ends.
#
#   tests/Printer/printer-net.sh [--display] [--] COMMAND [ARG]...
#
# --display: a virtual display (Xvfb + openbox) and a session bus of their own inside the
# network: abstract Unix sockets (the X server's and the bus's) do not cross network namespaces.
#
# Exported to the command: QUILLSTAR_PRINTER_NS (the printer namespace's file) and
# QUILLSTAR_PRINTER_NET_LAUNCHER (a process of this script in the machine's own namespace).
# Without the privilege (not root, or the kernel refuses a network namespace) the command runs
# as it is with QUILLSTAR_PRINTER_NET_SKIP set to the reason; with a tool missing, with
# QUILLSTAR_PRINTER_NET_MISSING. A test program asked to list its tests (--gtest_list_tests)
# runs at once, without a network. The exit status is the command's.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
root="$(cd "$(dirname "$self")/../.." && pwd)"

readonly app_cidr=192.168.77.1/24 printer_cidr=192.168.77.2/24 printer_second_cidr=192.168.77.3/24

say() { echo "printer-net.sh: $*" >&2; }

# Runs one set-up step; the network is of no use without every one of them.
step() {
  if ! "$@"; then
    say "cannot set up the test network: $*"
    exit 1
  fi
}

# Kills every process in the network namespace of the file $1 (signal $2) except the pids that
# follow. Never in the machine's own namespace ($machine_ns): a file that names it, or a machine
# namespace no longer known, leaves everything alone.
machine_ns=/proc/$$/ns/net
kill_namespace() {
  local ns="$1" signal="$2"
  shift 2
  if [[ ! -e "$ns" || ! -e "$machine_ns" || "$ns" -ef "$machine_ns" ]]; then return 0; fi
  local proc pid keep found=1
  for _ in $(seq 1 50); do
    found=0
    for proc in /proc/[0-9]*; do
      pid="${proc#/proc/}"
      for keep in "$@"; do
        if [ "$pid" = "$keep" ]; then continue 2; fi
      done
      if [[ "$proc/ns/net" -ef "$ns" ]]; then
        kill "-$signal" "$pid" 2>/dev/null || true
        found=1
      fi
    done
    if ((!found)) || [ "$signal" != KILL ]; then return 0; fi
    sleep 0.05
  done
}

# ---- inside the application's namespace ----
if [ "${1:-}" = "--inside" ]; then
  holder="$2" display="$3"
  shift 3
  printer_ns="/proc/$holder/ns/net"
  machine_ns="/proc/${QUILLSTAR_PRINTER_NET_LAUNCHER:-0}/ns/net"
  inside_cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if declare -F stop_virtual_display >/dev/null; then stop_virtual_display; fi
    # What the command left behind here; `unshare --fork` (the parent) shares this namespace.
    kill_namespace /proc/$$/ns/net KILL $$ "$PPID"
    exit "$status"
  }
  trap inside_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM

  step ip link set lo up
  step ip link add name qs-app type veth peer name qs-printer netns "$holder"
  step ip address add "$app_cidr" dev qs-app
  step ip link set qs-app up
  step nsenter --net="$printer_ns" ip link set lo up
  step nsenter --net="$printer_ns" ip address add "$printer_cidr" dev qs-printer
  step nsenter --net="$printer_ns" ip address add "$printer_second_cidr" dev qs-printer
  step nsenter --net="$printer_ns" ip link set qs-printer up
  # The pair carries packets once both ends report a carrier.
  for _ in $(seq 1 200); do
    if ip -o link show qs-app | grep -q LOWER_UP; then break; fi
    sleep 0.05
  done
  if ! ip -o link show qs-app | grep -q LOWER_UP; then
    say "cannot set up the test network: qs-app has no carrier"
    exit 1
  fi
  export QUILLSTAR_PRINTER_NS="$printer_ns"

  status=0
  if [ "$display" = 1 ]; then
    # An X server makes its listening socket in /tmp/.X11-unix after removing any file of that
    # name, and only then finds the display's lock taken: the display number that is free in
    # this network's abstract socket space may be one the machine's own server holds, whose
    # socket file would be gone for every sandboxed client (WebKit's web processes) out there.
    # So the servers of this network get a folder of their own (this mount namespace is private).
    step mkdir -p /tmp/.X11-unix
    step mount -t tmpfs -o mode=1777,size=1m quillstar-x11 /tmp/.X11-unix
    unset DISPLAY DBUS_SESSION_BUS_ADDRESS
    # shellcheck source=scripts/virtual-display.sh
    source "$root/scripts/virtual-display.sh"
    start_virtual_display
    dbus-run-session -- "$@" || status=$?
  else
    "$@" || status=$?
  fi
  exit "$status"
fi

# ---- in the machine's namespace ----
display=0
while [ $# -gt 0 ]; do
  case "$1" in
    --display) display=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--display] [--] COMMAND [ARG]..." >&2
  exit 2
fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

unset QUILLSTAR_PRINTER_NS QUILLSTAR_PRINTER_NET_SKIP QUILLSTAR_PRINTER_NET_MISSING QUILLSTAR_PRINTER_NET_LAUNCHER
if [ "$(id -u)" -ne 0 ]; then
  export QUILLSTAR_PRINTER_NET_SKIP="the printer test network needs root (network namespaces and a veth pair)"
  exec "$@"
fi
for tool in ip:iproute2 unshare:util-linux nsenter:util-linux; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    export QUILLSTAR_PRINTER_NET_MISSING="${tool%%:*} is not installed (${tool#*:}; scripts/install-deps.sh)"
    exec "$@"
  fi
done
if ! unshare --net --mount true 2>/dev/null; then
  export QUILLSTAR_PRINTER_NET_SKIP="the kernel refuses this process a network or mount namespace (unshare --net --mount): the printer test network needs that privilege"
  exec "$@"
fi

holder=""
inner=""
cleanup() {
  local status=$? state
  trap - EXIT INT TERM HUP
  # Killed before its command ended: the application's namespace goes first, the script inside
  # stopping its display on TERM.
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    kill_namespace "/proc/$inner/ns/net" TERM "$inner"
    for _ in $(seq 1 100); do
      state=Z
      read -r _ _ state _ 2>/dev/null <"/proc/$inner/stat" || true
      if [ "$state" = Z ]; then break; fi
      sleep 0.05
    done
    kill_namespace "/proc/$inner/ns/net" KILL
    wait "$inner" 2>/dev/null || true
  fi
  if [ -n "$holder" ]; then
    # Peers a test left behind keep the printer namespace alive.
    kill_namespace "/proc/$holder/ns/net" KILL "$holder"
    kill -KILL "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The holder goes with this script even when it is killed outright (setpriv execs unshare, which
# execs sleep: one process).
ending_with_us=()
if command -v setpriv >/dev/null 2>&1; then ending_with_us=(setpriv --pdeathsig KILL --); fi
"${ending_with_us[@]}" unshare --net -- sleep infinity </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 1 200); do
  if [[ ! /proc/$holder/ns/net -ef /proc/$$/ns/net ]] || ! kill -0 "$holder" 2>/dev/null; then break; fi
  sleep 0.01
done
if ! kill -0 "$holder" 2>/dev/null || [[ /proc/$holder/ns/net -ef /proc/$$/ns/net ]]; then
  say "cannot set up the test network: the printer namespace did not come up"
  exit 1
fi

export QUILLSTAR_PRINTER_NET_LAUNCHER=$$
status=0
# Started in the background (so that a signal reaches the trap at once), the command would
# ignore SIGINT and SIGQUIT: they go back to their defaults for it.
# Its own mount namespace too, where a display gets its own socket folder (see --inside).
unshare --net --mount --fork -- env --default-signal=INT,QUIT bash "$self" --inside "$holder" "$display" "$@" <&0 &
inner=$!
wait "$inner" || status=$?
inner=""
exit "$status"
