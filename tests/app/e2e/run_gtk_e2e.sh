#!/usr/bin/env bash
# Runs a GTK end-to-end binary under a private X server and D-Bus session, with HOME and the
# caches in a temporary folder so that WebKit, Mesa and GStreamer write nothing into the real home.
# Xvfb picks a free display itself (-displayfd), so runs side by side never collide.
set -euo pipefail
binary="$1"
shift
tmp="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # Services the session bus started (dconf, the accessibility bus) can still be writing into
  # the folder as it goes; a removal that loses that race is tried again, and a folder that is
  # still not gone does not turn a passed run into a failed one.
  for _ in 1 2 3 4 5; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "run_gtk_e2e: could not remove $tmp" >&2
}
trap cleanup EXIT
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" TMPDIR="$tmp"
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Starts Xvfb and waits for its display; false when the server ended first. On a busy machine
# its start can fail now and then (its keymap compiler failing, then "Failed to activate virtual
# core keyboard"), so a server that ended is started again, up to three times in all.
start_xvfb() {
  : >"$tmp/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [[ -s "$tmp/display" ]] && return 0
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      wait "$xvfb_pid" 2>/dev/null || true
      xvfb_pid=""
      return 1
    fi
    sleep 0.1
  done
  return 0
}
started=false
for attempt in 1 2 3; do
  if start_xvfb; then
    started=true
    break
  fi
  echo "run_gtk_e2e: Xvfb ended before reporting a display (attempt $attempt):" >&2
  cat "$tmp/xvfb.log" >&2
done
if [[ "$started" != true ]]; then
  exit 1
fi
display="$(tr -d '[:space:]' <"$tmp/display")"
if [[ -z "$display" ]]; then
  echo "run_gtk_e2e: Xvfb did not report a display" >&2
  exit 1
fi
export DISPLAY=":$display"
if [[ "${HALVO_PLAIN_X:-}" == 1 ]]; then
  # A plain X session: no bus is started for the binary, which has GLib start the session bus
  # for the display itself (dbus-launch of dbus-x11), as on a desktop without a session manager.
  # That bus ends with the X server.
  unset DBUS_SESSION_BUS_ADDRESS
  "$binary" "$@"
else
  dbus-run-session -- "$binary" "$@"
fi
