#!/usr/bin/env bash
# Start in the tray: with --minimized and a tray host (trayer) only the tray icon appears, and a
# double click on it brings the window; without a tray host the window appears all the same (after
# waiting 10 s for one), since there must always be a way in.
#
# Usage: minimized.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

vx_e2e_begin "minimized"

vx_step "--minimized with a tray: only the tray icon"
vx_start_app "$binary" --minimized
icon=$(vx_wait_tray_icon)
vx_wait_log "[DEBUG] VPN will disconnect gracefully even if killed"
vx_require_log "[DEBUG] Started in the tray (--minimized)"
# The window would have been shown before the tray icon was embedded and the last start-up line
# written; the X server has handled its map request by then.
xprop -root >/dev/null
[ -z "$(vx_find_window)" ] || vx_fail "the window is shown although the program started in the tray"
vx_note "tray icon: window $icon; no program window"

vx_step "Double click on the tray icon: the window comes"
vx_click_tray "$icon" 1 2
vx_pointer_away
window=$(vx_wait_window)
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
[ "$VX_APP_STATUS" = 0 ] || vx_fail "exit status $VX_APP_STATUS"

vx_step "--minimized without a tray: the window all the same"
vx_stop_helper trayer
vx_start_app "$binary" --minimized
window=$(vx_wait_window)
vx_wait_log "[WARNING] No system tray to start in: showing the window despite --minimized"
# As at login, where the panel may come up after the program: it waited for a tray first.
vx_require_log "[DEBUG] Waiting up to 10 s for a tray (--minimized)"
vx_note "window $window shown"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
[ "$VX_APP_STATUS" = 0 ] || vx_fail "exit status $VX_APP_STATUS"
vx_step "Both starts ended with status 0"
