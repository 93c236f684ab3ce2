#!/usr/bin/env bash
# Runs a command in a throw-away desktop session, as the desktop tests need it: a private
# session bus whose only service is the accessibility bus, that bus started with accessibility
# switched on (org.a11y.Status IsEnabled), private HOME and XDG folders (switching accessibility
# on would otherwise persist in the user's settings), and desktop files installed in a private
# XDG_DATA_HOME after desktop-file-validate accepted them. Without a DISPLAY it starts its own
# (Xvfb + openbox, scripts/virtual-display.sh). Everything it started goes when the command ends.
#
#   scripts/desktop-session.sh [--desktop-file FILE]... [--] COMMAND [ARG]...
#
# Exported to the command: QUILLSTAR_DESKTOP_SESSION=1, AT_SPI_BUS_ADDRESS and the session bus,
# display and XDG variables.
# A test program asked to list its tests (--gtest_list_tests) runs at once, without a session.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

desktop_files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --desktop-file) desktop_files+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--desktop-file FILE]... [--] COMMAND [ARG]..." >&2
  exit 2
fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=scripts/virtual-display.sh
  source "$root/scripts/virtual-display.sh"
  start_virtual_display
fi

session="$(mktemp -d "${TMPDIR:-/tmp}/quillstar-desktop-XXXXXX")"
chmod 700 "$session"
cleanup() {
  if declare -F stop_virtual_display >/dev/null; then stop_virtual_display; fi
  rm -rf "$session"
}
trap cleanup EXIT

export HOME="$session/home" XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache"
export XDG_DATA_HOME="$session/data" XDG_STATE_HOME="$session/state" XDG_RUNTIME_DIR="$session/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME/applications" "$XDG_STATE_HOME" \
  "$XDG_RUNTIME_DIR" "$session/services"
chmod 700 "$XDG_RUNTIME_DIR"
# Settings stay in memory: nothing of the session outlives it.
export GSETTINGS_BACKEND=memory
export QUILLSTAR_DESKTOP_SESSION=1

for file in "${desktop_files[@]}"; do
  desktop-file-validate "$file"
  cp "$file" "$XDG_DATA_HOME/applications/"
done
if [ ${#desktop_files[@]} -gt 0 ]; then
  update-desktop-database "$XDG_DATA_HOME/applications" 2>/dev/null || true
fi

# Only the accessibility bus can be started on this session bus: GTK applications find no
# desktop portals to start (one of them mounts a FUSE file system).
cp /usr/share/dbus-1/services/org.a11y.Bus.service "$session/services/"
cat >"$session/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$session</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$session/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# Inside the bus: the accessibility bus first, switched on, then the command.
inner='
set -euo pipefail
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$1/bus-launcher.log" 2>&1 &
launcher=$!
trap "kill $launcher 2>/dev/null || true; wait $launcher 2>/dev/null || true" EXIT
# Waits for the launcher itself: a call to org.a11y.Bus before it owns the name would start a
# second one.
for _ in $(seq 1 200); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null | grep -q true; then break; fi
  sleep 0.05
done
# Clients find this bus by the variable first, never by a stale root-window property that an
# earlier session on the same display left.
AT_SPI_BUS_ADDRESS="$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.a11y.Bus.GetAddress | sed -e "s/^(.\(.*\).,)\$/\1/")"
export AT_SPI_BUS_ADDRESS
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null
# The registry starts on its first call; applications started before it register only later.
gdbus call --address "$AT_SPI_BUS_ADDRESS" --dest org.a11y.atspi.Registry \
  --object-path /org/a11y/atspi/accessible/root --method org.a11y.atspi.Accessible.GetChildren >/dev/null
shift
status=0
"$@" || status=$?
exit $status
'
status=0
dbus-run-session --config-file="$session/session.conf" -- bash -c "$inner" desktop-session "$session" "$@" || status=$?
exit $status
