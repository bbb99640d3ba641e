#!/usr/bin/env bash
# Every road out of a connected program leaves the desktop proxy off, no ss-local behind, exit
# status 0 and nothing for its guard against sudden death to do. The program runs on a private X desktop (Xvfb, openbox, trayer) against a loopback
# ss-server, and is connected with a real click on its button.
#
# Usage: roads_out.sh ROAD   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
#   button   click Connect, click again (disconnect), then close the window
#   close    close the window through the window manager (Alt+F4) while connected
#   sigterm  SIGTERM while connected
#   sigint   SIGINT while connected
#   sighup   SIGHUP while connected (the terminal closed)
#   sigquit  SIGQUIT while connected
#   terminal SIGHUP after the reader of the program's log has gone (closing a terminal that ran
#            `vexmora-vpn | tee log`): the cleanup's log lines must not kill the program
#   display  the X server dies under the connected program: Qt ends it with status 1, and the
#            tunnel and the proxy setting go down on the way out all the same, the HTTP front first
#   orphan   ss-local killed with SIGKILL behind the program's back, then SIGTERM
#   busy     SIGTERM while the program is still connecting (the signal waits for the connect)
set -euo pipefail
road=${1:?usage: roads_out.sh button|close|sigterm|sigint|sighup|sigquit|terminal|display|orphan|busy}
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

vx_e2e_begin "$road"
vx_start_page_server
if [ "$road" = terminal ]; then
  vx_start_app_through_reader "$binary"
else
  vx_start_app "$binary"
fi
window=$(vx_wait_window)
vx_require_proxy "$VX_PROXY_OFF"

vx_step "Connecting with the button"
vx_click_button "$window"
if [ "$road" = busy ]; then
  # The signal arrives while the program still waits for ss-local: whatever the connect brought up
  # must be taken down all the same.
  vx_wait_until "$VX_WAIT" "ss-local to be started" vx_tunnel_started
  vx_log_count "$VX_CONNECTED_LINE" | grep -qx 0 || vx_fail "connected before the signal could be sent"
  vx_step "SIGTERM while connecting"
  kill -TERM "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  vx_require_log "[DEBUG] Received signal 15, cleaning up..."
  vx_require_clean_end
  vx_require_guard_idle
  vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
  exit 0
fi
vx_require_connected
vx_note "connected: proxy $(vx_proxy_settings), ss-local PID $(vx_last_tunnel_pid)"

# close_window WIN: what a user does: the window manager's close (Alt+F4 under openbox).
close_window() {
  timeout "$VX_WAIT" xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4
}

case $road in
  button)
    tunnel=$(vx_last_tunnel_pid)
    vx_step "Disconnecting with the button"
    vx_click_button "$window"
    vx_wait_log "$VX_DISABLED_LINE"
    vx_wait_log "[DEBUG] Disconnected successfully" 2
    vx_require_proxy "$VX_PROXY_OFF"
    vx_wait_until "$VX_WAIT" "ss-local (PID $tunnel) to be gone" vx_tunnel_gone "$tunnel"
    vx_app_exited && vx_fail "the program ended on disconnect"
    vx_step "Closing the window (Alt+F4)"
    close_window "$window"
    vx_wait_app_exit "$VX_WAIT"
    vx_require_log "[DEBUG] closeEvent: Disconnecting VPN and quitting..."
    ;;
  close)
    vx_step "Closing the window while connected (Alt+F4)"
    close_window "$window"
    vx_wait_app_exit "$VX_WAIT"
    vx_require_log "[DEBUG] closeEvent: Disconnecting VPN and quitting..."
    ;;
  sigterm | sigint | sighup | sigquit)
    signal=${road#sig}
    signal=${signal^^}
    number=$(kill -l "$signal")
    vx_step "SIG$signal while connected"
    kill -s "$signal" "$VX_APP_PID"
    vx_wait_app_exit "$VX_WAIT"
    vx_require_log "[DEBUG] Received signal $number, cleaning up..."
    ;;
  terminal)
    vx_step "The log's reader ends (SIGHUP), then SIGHUP to the program"
    vx_stop_log_reader
    kill -HUP "$VX_APP_PID"
    vx_wait_app_exit "$VX_WAIT"
    # The log lines of the cleanup went nowhere: the proxy setting and the processes tell.
    [ "$VX_APP_STATUS" = 0 ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected 0"
    vx_require_proxy "$VX_PROXY_OFF"
    vx_require_no_tunnel
    vx_require_guard_idle
    vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
    exit 0
    ;;
  display)
    vx_step "Killing the X server (Xvfb, PID $VX_XVFB_PID) under the connected program"
    kill -KILL "$VX_XVFB_PID"
    vx_wait_app_exit "$VX_WAIT"
    [ "$VX_APP_STATUS" = 1 ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected 1 (Qt's own exit)"
    grep -q 'X11 connection broke' "$VX_APP_ERR" || vx_fail "Qt did not report the broken display connection"
    vx_require_log "[WARNING] The program is ending outside its event loop, cleaning up..."
    # The front first: the switch-off takes its seconds while exit() destroys static objects.
    grep -A1 -xF "[WARNING] The program is ending outside its event loop, cleaning up..." "$VX_APP_LOG" | tail -n 1 |
      grep -qxF "[DEBUG] HTTP proxy front stopped" || vx_fail "the exit handler did not stop the HTTP proxy front first"
    vx_require_log "[DEBUG] VPN disconnected, proxy reset"
    vx_require_clean_end 1
    vx_require_guard_idle
    vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
    exit 0
    ;;
  orphan)
    tunnel=$(vx_last_tunnel_pid)
    vx_step "Killing ss-local (PID $tunnel) with SIGKILL behind the program's back"
    kill -KILL "$tunnel"
    vx_wait_until "$VX_WAIT" "ss-local (PID $tunnel) to die" vx_tunnel_gone "$tunnel"
    vx_step "SIGTERM to the program"
    kill -TERM "$VX_APP_PID"
    vx_wait_app_exit "$VX_WAIT"
    vx_require_log "[DEBUG] Received signal 15, cleaning up..."
    ;;
  *)
    vx_fail "unknown road: $road"
    ;;
esac

vx_require_clean_end
vx_require_guard_idle
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
