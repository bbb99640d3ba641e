#!/usr/bin/env bash
# Connect at start (connect_at_start=true in the user's settings file, the server from the
# environment), on a real X display against the loopback ss-server:
#   start   a start connects by itself once its window is up, through the same path as a click;
#           then the program and its guard die at once (SIGKILL), leaving the proxy pointing at the
#           dead tunnel, and a start in the tray (--minimized, as "Start at login" starts it)
#           first puts the proxy back (the start-up repair) and only then connects; SIGTERM ends it.
#   retry   the server's name resolves only after the first try (as at login, before the network
#           is up): ss-local dies at once, the window keeps saying "Connecting...", and a later try
#           connects.
#   form    no server yet, and a link to set it up: nothing connects while the set-up form is open;
#           Return saves the link's server and the connect follows.
#
# Usage: connect_at_start.sh WAY   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
way=${1:?usage: connect_at_start.sh start|retry|form}
with_hosts="$(dirname "$0")/../support/with-hosts"
settings_file="$XDG_CONFIG_HOME/vexmora-vpn/deployment.conf"
AT_START_LINE="[DEBUG] Connecting at start (connect_at_start)"

# line_number TEXT: the number of the first log line that is exactly TEXT (empty when none).
line_number() { grep -nxF -- "$1" "$VX_APP_LOG" | head -n 1 | cut -d: -f1; }
# toggles: how many connects or disconnects the program made, as a click makes them.
toggles() { grep -c '^\[DEBUG\] toggle_connection called' "$VX_APP_LOG" || true; }

vx_e2e_begin "connect-at-start-$way"
vx_start_page_server
mkdir -p "$(dirname "$settings_file")"
printf '# the user'"'"'s own preference, no server\nconnect_at_start=true\n' >"$settings_file"

case $way in
start)
  vx_start_app "$binary"
  vx_wait_window >/dev/null
  vx_require_connected
  start_line=$(line_number "$AT_START_LINE")
  ready_line=$(line_number "[DEBUG] VPN will disconnect gracefully even if killed")
  [ -n "$start_line" ] && [ "$start_line" -gt "$ready_line" ] ||
    vx_fail "the connect at start did not come after the start-up ($start_line, $ready_line)"
  [ "$(toggles)" = 1 ] || vx_fail "$(toggles) connects, expected the one at start"

  vx_step "The program and its guard die at once: the proxy stays pointed at the dead tunnel"
  guard=$(vx_guard_pid)
  [ -n "$guard" ] || vx_fail "the log names no guard"
  kill -KILL "$guard" "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  vx_wait_until "$VX_WAIT" "the guard to end" vx_gone "$guard"
  vx_require_proxy "$VX_PROXY_ON"
  # Its orphaned ss-local would hold the port the next start needs.
  for pid in $(vx_tunnel_pids); do kill -TERM "$pid" 2>/dev/null || true; done
  vx_wait_until "$VX_WAIT" "the tunnel port to be free" vx_ports_free "$VX_SOCKS_PORT"

  vx_step "Started at login (--minimized, in the tray): the repair first, then the connect"
  vx_start_app "$binary" --minimized
  vx_wait_tray_icon >/dev/null
  vx_require_connected
  vx_require_log "[DEBUG] Started in the tray (--minimized)"
  repair_line=$(grep -n '^\[WARNING\] The last run ended with the system proxy still pointing at' "$VX_APP_LOG" |
    head -n 1 | cut -d: -f1)
  start_line=$(line_number "$AT_START_LINE")
  [ -n "$repair_line" ] || vx_fail "no repair of the proxy the killed run left"
  [ "$start_line" -gt "$repair_line" ] || vx_fail "connected at start (line $start_line) before the repair ($repair_line)"
  xprop -root >/dev/null
  [ -z "$(vx_find_window)" ] || vx_fail "the window is shown although the program started in the tray"
  kill -TERM "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  vx_require_clean_end
  ;;
retry)
  # A name this side resolves through its own hosts file, where it appears only later.
  hosts="$VX_DIR/hosts"
  printf '127.0.0.1 localhost\n' >"$hosts"
  export VEXMORA_VPN_HOST=far-side.vexmora.test
  vx_start_app "$with_hosts" "$hosts" "$binary"
  vx_wait_log "[DEBUG] Connect at start: trying again in 5 s (try 2 of 5)"
  vx_require_log "[ERROR] ss-local died immediately!"
  grep -qxF "[DEBUG] Connected successfully" "$VX_APP_LOG" && vx_fail "connected although the name did not resolve"
  # The network comes: the name resolves from now on.
  printf '127.0.0.1 %s\n' "$VEXMORA_VPN_HOST" >>"$hosts"
  vx_require_connected
  [ "$(toggles)" = 2 ] || vx_fail "$(toggles) tries, expected 2"
  grep -qxF "[WARNING] Connect at start: no tunnel after 5 tries" "$VX_APP_LOG" && vx_fail "gave up although connected"
  kill -TERM "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  # The first try's ss-local died by itself: only the tunnel that came is the program's to stop.
  [ "$VX_APP_STATUS" = 0 ] || vx_fail "exit status $VX_APP_STATUS"
  vx_require_proxy "$VX_PROXY_OFF"
  vx_require_log "[DEBUG] Terminating ss-local (PID=$(vx_last_tunnel_pid))..."
  vx_require_no_tunnel
  ;;
form)
  link=$(printf 'ss://%s@127.0.0.1:%s#at-start' \
    "$(printf '%s' "$VX_METHOD:$VEXMORA_VPN_PASSWORD" | base64 -w0 | tr '+/' '-_' | tr -d '=')" "$VX_TUNNEL_PORT")
  password=$VEXMORA_VPN_PASSWORD
  unset VEXMORA_VPN_HOST VEXMORA_VPN_PASSWORD
  vx_start_app "$binary" "$link"
  window=$(vx_wait_window)
  vx_wait_log "[DEBUG] An ss:// link was opened: the set-up form shows it"
  vx_wait_log "[DEBUG] Connect at start: waiting for the server set-up to close"
  [ "$(toggles)" = 0 ] || vx_fail "connected while the set-up form was open"
  timeout "$VX_WAIT" xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool key Return
  vx_wait_log "[Config] ✅ Server saved in $settings_file"
  vx_require_connected
  [ "$(toggles)" = 1 ] || vx_fail "$(toggles) connects, expected one after the save"
  grep -qxF "connect_at_start=true" "$settings_file" || vx_fail "the save lost the user's preference"
  export VEXMORA_VPN_PASSWORD=$password
  kill -TERM "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  vx_require_clean_end
  ;;
*) vx_fail "unknown way $way" ;;
esac
vx_step "Connect at start ($way) passed"
