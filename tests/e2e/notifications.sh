#!/usr/bin/env bash
# Notifications without a tray (GNOME without the AppIndicator extension): no tray host on the
# display, a real notification service on the run's session bus (xfce4-notifyd, started by D-Bus
# activation at the first Notify), and what it received read with dbus-monitor. Connect, a traffic
# check that fails ("Connected, but no traffic passes") and Disconnect each reach it once, titled
# "Vexmora VPN" with the icon vexmora-vpn, and the service shows them on the screen.
#
# Usage: notifications.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

CONNECTED='Connected successfully'
NO_TRAFFIC='Connected, but no traffic passes: check the server address and password'
DISCONNECTED='Disconnected'

vx_e2e_begin "notifications" none
monitor_log="$VX_DIR/notify-monitor.log"
vx_spawn dbus-monitor "$monitor_log" dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'"
# The traffic check asks a loopback port where nothing listens: the far side cannot reach it.
export VEXMORA_VPN_CHECK_URL=http://127.0.0.1:9/

# notifications: one line per Notify call: "app name|icon|summary|body".
notifications() {
  awk '/member=Notify$/ { n = 0; line = ""; next }
       /^   (string|uint32) / && n < 5 {
         n++
         if ($1 == "string") { sub(/^   string "/, ""); sub(/"$/, ""); line = (n == 1 ? $0 : line "|" $0) }
         if (n == 5) print line
       }' "$monitor_log"
}
notified_count() { notifications | grep -cxF -- "Vexmora VPN|vexmora-vpn|Vexmora VPN|$1" || true; }
notified() { [ "$(notified_count "$1")" -ge 1 ]; }
require_notified_once() {
  vx_wait_until "$VX_WAIT" "the notification \"$1\" to reach the service" notified "$1"
  # A check that no second one comes, so a fixed wait: a second one for the same event would come
  # at once.
  sleep 1
  [ "$(notified_count "$1")" = 1 ] ||
    vx_fail "\"$1\" reached the service $(notified_count "$1") times: $(notifications)"
  vx_note "the service received: Vexmora VPN|vexmora-vpn|Vexmora VPN|$1"
}
notifyd_window() { xdotool search --onlyvisible --classname '^xfce4-notifyd$' 2>/dev/null | head -n 1; }
notifyd_shows() { [ -n "$(notifyd_window)" ]; }

vx_start_app "$binary"
window=$(vx_wait_window)
vx_wait_log "[DEBUG] VPN will disconnect gracefully even if killed"

vx_step "Connect, and the traffic check fails"
vx_click_button "$window"
vx_require_connected
require_notified_once "$CONNECTED"
vx_wait_until "$VX_WAIT" "xfce4-notifyd to show the notification" notifyd_shows
import -window root "$VX_DIR/notification-connected.png"
require_notified_once "$NO_TRAFFIC"

vx_step "Disconnect"
vx_click_button "$window"
vx_wait_log "[DEBUG] Disconnected successfully"
require_notified_once "$DISCONNECTED"
grep -F '[WARNING] Notification not shown' "$VX_APP_LOG" && vx_fail "the program says a notification was not shown"
[ "$(notifications | wc -l)" = 3 ] || vx_fail "the service received $(notifications | wc -l) notifications, expected 3: $(notifications)"

kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
vx_step "Three events, three notifications; exit status $VX_APP_STATUS"
