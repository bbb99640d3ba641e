#!/usr/bin/env bash
# ss:// links opened from anywhere, on a real X display: the program started with a link (and
# --minimized) and no server yet shows the set-up form filled with the focus in it, and Return
# saves it; a later launch with a link hands it to the running copy, whose window comes forward
# with the saved server and the link's side by side, and ends with status 0: while connected,
# Return keeps the saved server (the tunnel still runs to it) and only a click on Replace saves the
# link's and moves the tunnel; a refused link saves nothing and the program stays; and xdg-open
# opens a link through the desktop entry (x-scheme-handler/ss, Exec=... %u), set as the default
# handler with xdg-mime in a temporary XDG_DATA_HOME.
#
# Usage: links.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
entry_source="$(dirname "$0")/../../data/vexmora-vpn.desktop"

# link PORT NAME: this run's loopback server as a SIP002 link.
link() {
  printf 'ss://%s@127.0.0.1:%s#%s' \
    "$(printf '%s' "$VX_METHOD:$VEXMORA_VPN_PASSWORD" | base64 -w0 | tr '+/' '-_' | tr -d '=')" "$1" "$2"
}

# without_settings PROGRAM ARGS...: runs it with no deployment settings in the environment (exec:
# started in the background, its PID is the program's).
without_settings() {
  exec setpriv --pdeathsig TERM -- env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u VEXMORA_VPN_HOST \
    -u VEXMORA_VPN_PASSWORD -u XDG_CURRENT_DESKTOP QT_QPA_PLATFORM=xcb VEXMORA_VPN_CHECK_URL="${VX_PAGE_URL:-}" "$@"
}

# press_return: Return in the program's window, which has the focus in its form.
press_return() {
  timeout "$VX_WAIT" xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool key Return
}

# second_launch ARGS...: a later launch, which must end at once with status 0.
second_launch() {
  local status=0
  timeout "$VX_WAIT" env -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD QT_QPA_PLATFORM=xcb "$binary" "$@" \
    >>"$VX_DIR/second.log" 2>&1 </dev/null || status=$?
  [ "$status" = 0 ] || vx_fail "the later launch ended with status $status: $(tail -n 5 "$VX_DIR/second.log")"
}

# click_replace: clicks Replace once the window shows the comparison, whose one bright button it is
# (lower than the big connect button, which a capture taken before the repaint would still show).
replace_shown() {
  local x y w h
  read -r x y w h < <(vx_button_box "$window") && [ "$h" -lt 55 ]
}
click_replace() {
  vx_wait_until "$VX_WAIT" "the Replace button to be drawn" replace_shown
  vx_click_button "$window"
}

has_port() { grep -qx "port=$1" "$settings_file" 2>/dev/null; }
tunnel_port_is() { grep -q "\"server_port\": $1," "$HOME/.vexmora-vpn/ss-config.json" 2>/dev/null; }

vx_e2e_begin "links"
vx_start_page_server
settings_file="$XDG_CONFIG_HOME/vexmora-vpn/deployment.conf"

vx_step "Started with a link and --minimized: the form filled, Return saves, Connect connects"
without_settings "$binary" --minimized "$(link "$VX_TUNNEL_PORT" First)" >"$VX_APP_LOG" 2>"$VX_APP_ERR" </dev/null &
VX_APP_PID=$!
VX_APP_STATUS=''
window=$(vx_wait_window)
vx_wait_log '[DEBUG] An ss:// link was opened: the set-up form shows it'
vx_wait_log '[DEBUG] Signal handlers registered (SIGTERM, SIGINT, SIGHUP, SIGQUIT)'
[ ! -e "$settings_file" ] || vx_fail "the link was saved before Return"
press_return
vx_wait_until "$VX_WAIT" "port=$VX_TUNNEL_PORT in the settings file" has_port "$VX_TUNNEL_PORT"
vx_wait_button "$window" >/dev/null
vx_click_button "$window"
vx_require_connected

vx_step "A later launch with a refused link: the running copy shows why and saves nothing"
before=$(sha256sum "$settings_file")
second_launch 'ss://not-a-link'
vx_wait_log '[WARNING] An ss:// link was opened and refused: The link is not valid base64.'
press_return
# A check that nothing is saved, so a fixed wait: what a save would need to land.
sleep 1
[ "$(sha256sum "$settings_file")" = "$before" ] || vx_fail "a refused link changed the settings file"
vx_app_exited && vx_fail "the program ended after a refused link"

vx_step "A later launch with a link while connected: compared, Return keeps the saved server, Replace saves"
iconify=$(xdotool windowminimize "$window" 2>&1) || vx_note "could not minimize: $iconify"
tunnel_pid=$(vx_last_tunnel_pid)
second_launch "$(link 17950 Second)"
vx_wait_log '[DEBUG] An ss:// link was opened: the set-up form shows it' 2
press_return
# A check that nothing is saved, so a fixed wait: what a save would need to land.
sleep 1
[ "$(sha256sum "$settings_file")" = "$before" ] || vx_fail "the handed-over link was saved before Replace"
tunnel_port_is "$VX_TUNNEL_PORT" || vx_fail "the tunnel left the saved server before Replace"
[ "$(vx_last_tunnel_pid)" = "$tunnel_pid" ] || vx_fail "the tunnel was rebuilt before Replace"
vx_fetch_through_tunnel >/dev/null
vx_wait_until "$VX_WAIT" "the Replace button to be drawn" replace_shown
import -window "$window" "$VX_DIR/comparison.png" 2>/dev/null || vx_note "no capture of the comparison"
click_replace
vx_wait_until "$VX_WAIT" "port=17950 in the settings file" has_port 17950
vx_wait_log '[DEBUG] A new server was saved: reconnecting...'
vx_wait_until "$VX_WAIT" "ss-config.json naming port 17950" tunnel_port_is 17950

vx_step "xdg-open through the desktop entry, set as the ss: handler with xdg-mime"
data_home="$VX_DIR/xdg-data"
mkdir -p "$data_home/applications"
sed "s|^Exec=vexmora-vpn |Exec=$binary |" "$entry_source" >"$data_home/applications/vexmora-vpn.desktop"
export XDG_DATA_HOME="$data_home"
xdg-mime default vexmora-vpn.desktop x-scheme-handler/ss
[ "$(xdg-mime query default x-scheme-handler/ss)" = vexmora-vpn.desktop ] ||
  vx_fail "xdg-mime does not name the entry: $(xdg-mime query default x-scheme-handler/ss)"
(without_settings xdg-open "$(link 17951 Opened)") >>"$VX_DIR/second.log" 2>&1 </dev/null ||
  vx_fail "xdg-open failed: $(tail -n 5 "$VX_DIR/second.log")"
vx_wait_log '[DEBUG] An ss:// link was opened: the set-up form shows it' 3
click_replace
vx_wait_until "$VX_WAIT" "port=17951 in the settings file" has_port 17951

kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
vx_step "Links opened by argument, by a later launch and by xdg-open; a refused link saved nothing; Replace alone replaced"
