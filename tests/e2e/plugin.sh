#!/usr/bin/env bash
# A server behind a SIP003 plugin: a real ss-server behind v2ray-plugin in server mode, the link
# with plugin=v2ray-plugin typed into the first-run form, Return, Connect, and the page fetched
# through 127.0.0.1:1080 (ss-local starting the plugin itself). Then a plugin that is nowhere: the
# connect fails with a line that names it.
#
# Usage: plugin.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
plugin_port=17945

start_without_environment() {
  vx_step "Starting Vexmora VPN with no settings in the environment"
  setpriv --pdeathsig TERM -- env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u VEXMORA_VPN_HOST \
    -u VEXMORA_VPN_PASSWORD QT_QPA_PLATFORM=xcb VEXMORA_VPN_CHECK_URL="${VX_PAGE_URL:-}" \
    "$binary" >"$VX_APP_LOG" 2>"$VX_APP_ERR" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
}

vx_e2e_begin "plugin"
vx_require_free_ports "$plugin_port"
vx_start_page_server
vx_step "Starting ss-server behind v2ray-plugin on 127.0.0.1:$plugin_port"
(
  umask 077
  printf '{"server": "127.0.0.1", "server_port": %s, "password": %s, "method": "aes-256-gcm", "timeout": 60,
 "plugin": "ss-v2ray-plugin", "plugin_opts": "server"}\n' "$plugin_port" "$(vx_json_string "$VEXMORA_VPN_PASSWORD")" \
    >"$VX_DIR/plugin-server.json"
)
vx_spawn ss-server-plugin "$VX_DIR/plugin-server.log" ss-server -c "$VX_DIR/plugin-server.json"
vx_wait_until "$VX_WAIT" "v2ray-plugin to listen on port $plugin_port" \
  vx_while_alive "$VX_LAST_PID" ss-server "$VX_DIR/plugin-server.log" vx_port_listening "$plugin_port"

settings_file="$XDG_CONFIG_HOME/vexmora-vpn/deployment.conf"
link="ss://$(printf '%s' "aes-256-gcm:$VEXMORA_VPN_PASSWORD" | base64 -w0 | tr '+/' '-_' | tr -d '=')"
link+="@127.0.0.1:$plugin_port/?plugin=v2ray-plugin#Behind%20a%20plugin"

start_without_environment
window=$(vx_wait_window)
vx_wait_log '[DEBUG] Signal handlers registered (SIGTERM, SIGINT, SIGHUP, SIGQUIT)'
timeout "$VX_WAIT" xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
vx_step "Typing the link with its plugin, Return saves"
xdotool type --delay 2 -- "$link"
xdotool key Return
saved() { grep -qx 'plugin=v2ray-plugin' "$settings_file" 2>/dev/null; }
vx_wait_until "$VX_WAIT" "plugin=v2ray-plugin in the settings file" saved
grep -qx "port=$plugin_port" "$settings_file" || vx_fail "the settings file lacks the port: $(cat "$settings_file")"

vx_step "Connect: ss-local starts the plugin, a page comes back through 127.0.0.1:$VX_SOCKS_PORT"
vx_wait_button "$window" >/dev/null
vx_click_button "$window"
vx_require_connected
tunnel_config="$HOME/.vexmora-vpn/ss-config.json"
grep -q '"plugin": "/usr/bin/ss-v2ray-plugin"' "$tunnel_config" || vx_fail "ss-config.json: $(grep -v password "$tunnel_config")"
pgrep -f -P "$(vx_last_tunnel_pid)" ss-v2ray-plugin >/dev/null || vx_fail "ss-local runs no v2ray-plugin"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end

vx_step "A plugin that is nowhere: the connect fails naming it"
sed -i 's/^plugin=v2ray-plugin$/plugin=no-such-plugin/' "$settings_file"
start_without_environment
window=$(vx_wait_window)
vx_wait_button "$window" >/dev/null
vx_click_button "$window"
vx_wait_log '[ERROR] Connection error: the plugin "no-such-plugin" is not found in any absolute directory of PATH'
[ -z "$(vx_tunnel_pids)" ] || vx_fail "an ss-local was started without its plugin"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_step "A server behind v2ray-plugin reached from its link; a missing plugin named"
