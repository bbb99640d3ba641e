#!/usr/bin/env bash
# A click means one click. A second click on the button 0.8 s after the first, while "Connecting..."
# shows and past the double-click interval, meets the button switched off and is dropped: it is not
# delivered once the connect is over, and the program stays connected.
#
# Usage: one_click.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

TOGGLE_LINE='[DEBUG] toggle_connection called, is_connected=False'

vx_e2e_begin "one-click"
vx_start_page_server
vx_start_app "$binary"
window=$(vx_wait_window)
read -r x y w h < <(vx_wait_button "$window")
timeout "$VX_WAIT" xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
vx_step "Two clicks on the button, 0.8 s apart"
xdotool mousemove --window "$window" $((x + w / 2)) $((y + h / 2)) click 1 sleep 0.8 click 1
xdotool mousemove 0 0
# The connect waits 3 s for ss-local: the second click came while it ran.
[ "$(vx_log_count "$VX_CONNECTED_LINE")" = 0 ] || vx_fail "connected before the second click; this test proves nothing"
vx_require_connected

# A later launch's request is served by the event loop after the input queued before it: once it is
# answered, the second click has had every chance to act.
vx_step "Launching the program again, so that everything queued has been delivered"
timeout "$VX_WAIT" env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$binary" \
  >"$VX_DIR/again.log" 2>&1 </dev/null || vx_fail "the later launch failed: $(cat "$VX_DIR/again.log")"
[ "$(vx_log_count "$TOGGLE_LINE")" = 1 ] || vx_fail "the button acted $(vx_log_count "$TOGGLE_LINE") times, expected once"
grep -qxF '[DEBUG] Disconnecting...' "$VX_APP_LOG" && vx_fail "the second click disconnected: $(cat "$VX_APP_LOG")"
vx_require_connected

vx_step "SIGTERM"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
vx_step "One click, one connect; exit status $VX_APP_STATUS"
