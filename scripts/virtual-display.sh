# Sourced by run.sh and test.sh: a virtual X display (Xvfb) with a window manager (openbox),
# so windows get frames, focus and close requests. Both go away when the calling shell exits.
#
#   source scripts/virtual-display.sh
#   start_virtual_display        # exports DISPLAY

_vd_pids=()
_vd_dir=""

stop_virtual_display() {
  local pid
  for pid in "${_vd_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${_vd_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  _vd_pids=()
  if [ -n "$_vd_dir" ]; then rm -rf "$_vd_dir"; fi
  _vd_dir=""
}

start_virtual_display() {
  _vd_dir="$(mktemp -d "${TMPDIR:-/tmp}/quillstar-display-XXXXXX")"
  # -displayfd: Xvfb picks a free display number itself and reports it once it accepts clients.
  # -noreset: by default the server resets when its last client leaves, dropping every connection
  # still in its handshake; a probe leaving while the window manager connects would take it down.
  Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"$_vd_dir/display" </dev/null >"$_vd_dir/xvfb.log" 2>&1 &
  _vd_pids+=($!)
  local i
  for i in $(seq 1 100); do
    if [ -s "$_vd_dir/display" ]; then break; fi
    if ! kill -0 "${_vd_pids[0]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -s "$_vd_dir/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$_vd_dir/xvfb.log" >&2 || true
    stop_virtual_display
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$_vd_dir/display")"

  openbox --sm-disable </dev/null >"$_vd_dir/openbox.log" 2>&1 &
  _vd_pids+=($!)
  # A loaded machine may take a while; 30 s before giving up.
  for i in $(seq 1 300); do
    if wmctrl -m >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "openbox did not start:" >&2
  cat "$_vd_dir/openbox.log" >&2 || true
  # What was started goes too: a caller that stops here sets no clean-up of its own.
  stop_virtual_display
  return 1
}
