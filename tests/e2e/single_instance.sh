#!/usr/bin/env bash
# One program per user. While a connected program runs, a second launch brings its window to the
# front (from behind another window, and from minimised) and ends with status 0, leaving the first
# program, its tunnel and the proxy setting alone. A program killed outright leaves its lock behind;
# the next launch starts all the same.
#
# Usage: single_instance.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

BROUGHT_FORWARD_LINE='[DEBUG] Vexmora VPN is already running: its window was brought forward'
LOCK_FILE="$HOME/.vexmora-vpn/instance.lock"

vx_e2e_begin "single-instance"
vx_start_page_server
vx_start_app "$binary"
window=$(vx_wait_window)
vx_step "Connecting with the button"
vx_click_button "$window"
vx_require_connected
first=$VX_APP_PID
tunnel=$(vx_last_tunnel_pid)
vx_note "program PID $first, ss-local PID $tunnel"

viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
hidden() { ! viewable "$1"; }
one_window() { [ "$(vx_app_windows NORMAL | wc -l)" = 1 ]; }

# launch_again NAME: the program started once more; it must end by itself with status 0, having
# only handed the request over: no tunnel, no proxy switch, no window of its own.
launch_again() {
  local log="$VX_DIR/again-$1.log" status=0
  vx_step "Launching the program again ($1)"
  timeout "$VX_WAIT" env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
    "$binary" >"$log" 2>"$VX_DIR/again-$1.err" </dev/null || status=$?
  [ "$status" = 0 ] || vx_fail "the second launch ended with status $status: $(cat "$VX_DIR/again-$1.err")"
  grep -qxF -- "$BROUGHT_FORWARD_LINE" "$log" || vx_fail "the second launch did not report the running program: $(cat "$log")"
  if grep -E '^\[(DEBUG|WARNING|ERROR)\]' "$log" | grep -vxF -- "$BROUGHT_FORWARD_LINE" | grep -q .; then
    vx_fail "the second launch did more than hand the request over: $(cat "$log")"
  fi
}

# still_the_one: the first program still runs, connected through its one ss-local, with one window.
still_the_one() {
  vx_alive "$first" || vx_fail "the first program ended"
  [ "$VX_APP_PID" = "$first" ] || vx_fail "the program's PID changed"
  vx_require_proxy "$VX_PROXY_ON"
  vx_alive "$tunnel" || vx_fail "the first program's ss-local (PID $tunnel) is gone"
  [ "$(vx_live_tunnels)" = "$tunnel" ] || vx_fail "ss-local processes: $(vx_live_tunnels | tr '\n' ' '), expected only $tunnel"
  vx_fetch_through_tunnel >/dev/null
  # The window manager may still be mapping the window that came forward (seen under load).
  vx_wait_until "$VX_WAIT" "exactly one window of the program to show" one_window
}

vx_put_window_in_front "$window"
front=$VX_FRONT_WINDOW

launch_again behind
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
still_the_one

vx_step "Minimising the window"
xdotool windowminimize --sync "$window"
vx_wait_until "$VX_WAIT" "the window to be minimised" hidden "$window"
launch_again minimised
vx_wait_until "$VX_WAIT" "the window to be shown again" viewable "$window"
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
still_the_one

vx_step "Killing the program outright (SIGKILL)"
kill -KILL "$first"
vx_wait_app_exit "$VX_WAIT"
[ "$VX_APP_STATUS" = 137 ] || vx_fail "the killed program's status is $VX_APP_STATUS, expected 137"
vx_wait_until "$VX_WAIT" "the killed program's ss-local to end with it" vx_tunnel_gone "$tunnel"
[ -f "$LOCK_FILE" ] || vx_fail "the killed program left no lock file behind; this test proves nothing"

vx_step "Starting the program again over the killed one's lock"
mv "$VX_APP_LOG" "$VX_DIR/killed-app.log"
vx_start_app "$binary"
window=$(vx_wait_window)
vx_wait_log "[DEBUG] VPN will disconnect gracefully even if killed"
vx_require_proxy "$VX_PROXY_OFF"
first=$VX_APP_PID
vx_click_button "$window"
vx_require_connected
tunnel=$(vx_last_tunnel_pid)
launch_again "after-kill"
still_the_one

vx_step "SIGTERM"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
[ ! -e "$LOCK_FILE" ] || vx_fail "the program left its lock file behind after a clean end"
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local, no lock left"
