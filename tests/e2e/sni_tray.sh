#!/usr/bin/env bash
# The tray icon on a StatusNotifierItem host: XFCE's panel (Debian xfce4-panel 4.18, its status
# tray) on the run's own session bus, on Xvfb with openbox, driven as the panel drives it: Activate
# for a click on the icon, com.canonical.dbusmenu's GetLayout and Event "clicked" for the menu.
# - Started with --minimized (as at login) before the panel, which comes up seconds later: the
#   program waits for it, its icon registers there, and no window shows.
# - A click shows and raises the window, the next one (the window shown and active) hides it.
# - The menu offers every item with its current text, and each works from there: Connect,
#   Disconnect's text while connected, Copy terminal proxy settings (read back with xclip), Start at
#   login (the entry written, the item checked), Show, Quit while connected (a clean end).
# - Qt sends the notification to the desktop's service itself on this route: one for one event.
#
# Usage: sni_tray.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
# Debian's own Python, which has the GObject bindings (python3-gi).
sni() { /usr/bin/python3 "$(dirname "$0")/lib/sni.py" "$@"; }

vx_e2e_begin "sni-tray" none
vx_start_page_server
vx_spawn dbus-monitor "$VX_DIR/notify-monitor.log" \
  dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'"

vx_step "Started with --minimized before any tray host"
vx_start_app "$binary" --minimized
vx_wait_log "[DEBUG] Waiting up to 10 s for a tray (--minimized)"
# The panel comes up after the program, as at login: a pause of the scenario, not a wait for
# something, and short, as the program waits 10 s for a tray and a busy machine is slow to start one.
sleep 1
vx_start_xfce_panel
vx_wait_log "[DEBUG] A tray is there"
vx_wait_log "[DEBUG] VPN will disconnect gracefully even if killed"
vx_require_log "[DEBUG] Tray icon speaks StatusNotifierItem: a click shows or hides the window"
vx_require_log "[DEBUG] Started in the tray (--minimized)"
item_registered() { sni item "$VX_APP_PID"; }
vx_wait_until "$VX_WAIT" "the icon to register with the panel's watcher" item_registered
vx_note "item: $(sni item "$VX_APP_PID")"
# The panel's bar (the top 24 rows of the screen) draws the logo's purple once it shows the icon.
logo_pixels_in_panel() {
  import -window root "$VX_DIR/panel-probe.png"
  convert "$VX_DIR/panel-probe.png" -crop 1280x24+0+0 +repage -fuzz 12% -fill black +opaque '#6a5ae0' \
    -fill white -opaque '#6a5ae0' -format '%[fx:int(mean*w*h+0.5)]' info:
}
logo_in_panel() { [ "$(logo_pixels_in_panel)" -ge 100 ]; }
vx_wait_until "$VX_WAIT" "the panel to draw the program's logo" logo_in_panel
xprop -root >/dev/null
[ -z "$(vx_find_window)" ] || vx_fail "the window is shown although the program started in the tray"
import -window root "$VX_DIR/sni-tray-minimized.png"
vx_note "the panel draws the logo ($(logo_pixels_in_panel) purple pixels in its bar); no program window"

vx_step "A click on the icon (Activate): the window comes to the front"
sni activate "$VX_APP_PID"
window=$(vx_wait_window)
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
import -window root "$VX_DIR/sni-tray-shown.png"

vx_step "Another click: the window, shown and active, goes"
sni activate "$VX_APP_PID"
window_gone() { ! vx_viewable "$window"; }
vx_wait_until "$VX_WAIT" "the window to be hidden" window_gone
vx_app_exited && vx_fail "the program ended"

vx_step "A third click: it comes back"
sni activate "$VX_APP_PID"
vx_wait_until "$VX_WAIT" "the window to be shown again" vx_viewable "$window"
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"

vx_put_window_in_front "$window"
vx_step "A click while another window is in front: the program's window comes forward, it does not go"
sni activate "$VX_APP_PID"
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
vx_viewable "$window" || vx_fail "the window was hidden although another window was in front of it"
vx_stop_helper xmessage

menu_reads() {
  local expected=$1 got
  got=$(sni menu "$VX_APP_PID" | tr '\n' '/')
  [ "$got" = "$expected" ]
}
require_menu() {
  vx_wait_until "$VX_WAIT" "the menu to read $1" menu_reads "$1" ||
    vx_fail "the exported menu reads $(sni menu "$VX_APP_PID" | tr '\n' '/'), expected $1"
  vx_note "menu: $1"
}

vx_step "The menu the panel draws (GetLayout)"
require_menu "Show|true||/Connect|true||/-/Start at login|true|checkmark|0/Connect at start|true|checkmark|0/Copy terminal proxy settings|true||/Server...|true||/-/Quit|true||/"

vx_step "Connect from the menu"
sni click "$VX_APP_PID" Connect
vx_require_connected
require_menu "Show|true||/Disconnect|true||/-/Start at login|true|checkmark|0/Connect at start|true|checkmark|0/Copy terminal proxy settings|true||/Server...|true||/-/Quit|true||/"
notified() { grep -c '"Connected successfully"' "$VX_DIR/notify-monitor.log"; }
notified_once() { [ "$(notified)" -ge 1 ]; }
vx_wait_until "$VX_WAIT" "the notification to reach the notification service" notified_once

vx_step "Copy terminal proxy settings from the menu"
sni click "$VX_APP_PID" "Copy terminal proxy settings"
vx_wait_log "[DEBUG] Terminal proxy settings copied to the clipboard"
clipboard() { timeout "$VX_WAIT" xclip -o -selection clipboard 2>/dev/null; }
clipboard_holds_settings() { clipboard | grep -qxF 'export ALL_PROXY=socks5h://127.0.0.1:1080 all_proxy=socks5h://127.0.0.1:1080'; }
vx_wait_until "$VX_WAIT" "the clipboard to hold the terminal settings" clipboard_holds_settings

vx_step "Start at login from the menu"
entry="$XDG_CONFIG_HOME/autostart/vexmora-vpn.desktop"
[ ! -e "$entry" ] || vx_fail "an autostart entry exists before the item was chosen"
sni click "$VX_APP_PID" "Start at login"
vx_wait_log "[DEBUG] Start at login set"
grep -qxF "Exec=$binary --minimized" "$entry" || vx_fail "the autostart entry does not start $binary --minimized: $(cat "$entry")"
require_menu "Show|true||/Disconnect|true||/-/Start at login|true|checkmark|1/Connect at start|true|checkmark|0/Copy terminal proxy settings|true||/Server...|true||/-/Quit|true||/"

vx_step "Show from the menu, after a click has hidden the window"
# The notifications of the menu's items may have taken the focus meanwhile.
if ! vx_active_is "$window"; then
  vx_note "active window: $(vx_active_window) (the program's: $window); a click brings the program's forward"
  sni activate "$VX_APP_PID"
  vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
fi
sni activate "$VX_APP_PID"
vx_wait_until "$VX_WAIT" "the window to be hidden" window_gone
sni click "$VX_APP_PID" Show
vx_wait_until "$VX_WAIT" "the window to be shown again" vx_viewable "$window"
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
import -window root "$VX_DIR/sni-tray-connected.png"

vx_step "Quit from the menu while connected"
sni click "$VX_APP_PID" Quit
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
grep -qF 'Received signal' "$VX_APP_LOG" && vx_fail "the program ended through a signal, not Quit"
[ "$(notified)" = 1 ] || vx_fail "the connect was notified $(notified) times: $(cat "$VX_DIR/notify-monitor.log")"
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
