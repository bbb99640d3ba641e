#!/usr/bin/env bash
# The tray icon, embedded in a real tray host (trayer): a single click changes nothing, a double
# click brings the window to the front, the right button opens the menu (Show, Connect, Start at
# login, Connect at start, Copy terminal proxy settings, Server..., Quit), Connect from the menu connects and a notification
# balloon appears, Copy puts the shell lines on the X clipboard (read back with xclip), Start at
# login writes the autostart entry, Quit from the menu while connected ends the program cleanly.
#
# Usage: tray.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

vx_e2e_begin "tray"
vx_start_page_server
vx_start_app "$binary"
window=$(vx_wait_window)
icon=$(vx_wait_tray_icon)
vx_note "tray icon: window $icon at $(vx_geometry "$icon") (x y w h)"

menu_open() { [ -n "$(vx_app_windows POPUP_MENU)" ]; }
menu_closed() { ! menu_open; }
# The notification balloon Qt draws itself when no notification service runs: a tooltip-type
# window of the program with room for a title and a message (a plain tooltip is one line).
balloon() {
  local id h
  for id in $(vx_app_windows TOOLTIP); do
    read -r _ _ _ h < <(vx_geometry "$id")
    [ "${h:-0}" -ge 40 ] && printf '%s\n' "$id"
  done
  return 0
}
balloon_shown() { [ -n "$(balloon)" ]; }

open_menu() {
  vx_click_tray "$icon" 3
  vx_wait_until "$VX_WAIT" "the tray menu to open" menu_open
  vx_app_windows POPUP_MENU | head -n 1
}

vx_put_window_in_front "$window"
front=$VX_FRONT_WINDOW

vx_step "Single click on the tray icon: nothing changes"
vx_click_tray "$icon" 1
# The menu opened by the next click proves the program has handled the single click before it.
menu=$(open_menu)
vx_active_is "$front" || vx_fail "a single click on the tray icon changed the active window to $(vx_active_window)"
vx_step "Closing the menu with a click elsewhere"
vx_pointer_away
xdotool click 1
vx_wait_until "$VX_WAIT" "the tray menu to close" menu_closed
vx_active_is "$front" || vx_fail "the active window changed to $(vx_active_window) after the single click"
vx_app_exited && vx_fail "the program ended"
[ "$(vx_log_count '[DEBUG] toggle_connection called, is_connected=False')" = 0 ] ||
  vx_fail "a single click on the tray icon started a connection"

vx_step "Double click on the tray icon: the program's window comes to the front"
vx_click_tray "$icon" 1 2
vx_pointer_away
vx_wait_until "$VX_WAIT" "the program's window to become the active one" vx_active_is "$window"
vx_note "active window: $(vx_active_window) (the program's: $window)"

vx_step "Right click on the tray icon: the menu"
menu=$(open_menu)
rows=$(vx_menu_rows "$menu" | wc -l)
vx_note "menu window $menu at $(vx_geometry "$menu"), $rows items"
[ "$rows" = 7 ] ||
  vx_fail "the tray menu shows $rows items, expected 7 (Show, Connect, Start at login, Connect at start, Copy terminal proxy settings, Server..., Quit)"
import -window "$menu" "$VX_DIR/tray-menu.png"
[ -z "$(balloon)" ] || vx_fail "a notification balloon is showing before any connect"

vx_step "Choosing Connect in the menu"
vx_choose_menu_item "$menu" 2
vx_pointer_away
vx_wait_until "$VX_WAIT" "the tray menu to close" menu_closed
vx_require_connected
vx_note "connected: proxy $(vx_proxy_settings), ss-local PID $(vx_last_tunnel_pid)"
vx_wait_until "$VX_WAIT" "the notification balloon" balloon_shown
note=$(balloon | head -n 1)
vx_note "notification balloon: window $note at $(vx_geometry "$note") (x y w h)"
import -window "$note" "$VX_DIR/tray-notification.png"
import -window root "$VX_DIR/tray-connected.png"
# Qt's balloon is a light bubble with dark text.
brightness=$(convert "$VX_DIR/tray-notification.png" -colorspace Gray -format '%[fx:int(100*mean)]' info:)
[ "$brightness" -ge 60 ] || vx_fail "the notification balloon is not drawn (mean brightness $brightness%)"

balloon_gone() { ! balloon_shown; }
vx_wait_until "$VX_WAIT" "the notification balloon to go" balloon_gone

vx_step "Choosing Copy terminal proxy settings"
menu=$(open_menu)
vx_choose_menu_item "$menu" 5
vx_wait_log "[DEBUG] Terminal proxy settings copied to the clipboard"
# Connected: the HTTP front listens, so its lines are there too.
expected='export ALL_PROXY=socks5h://127.0.0.1:1080 all_proxy=socks5h://127.0.0.1:1080
export HTTP_PROXY=http://127.0.0.1:1081 http_proxy=http://127.0.0.1:1081 HTTPS_PROXY=http://127.0.0.1:1081 https_proxy=http://127.0.0.1:1081
export NO_PROXY=localhost,127.0.0.1,::1 no_proxy=localhost,127.0.0.1,::1'
clipboard() { timeout "$VX_WAIT" xclip -o -selection clipboard 2>/dev/null; }
clipboard_holds_settings() { [ "$(clipboard)" = "$expected" ]; }
vx_wait_until "$VX_WAIT" "the clipboard to hold the terminal settings" clipboard_holds_settings
vx_note "clipboard: $(clipboard | tr '\n' '/')"
# What the lines are for: a shell that ran them sends curl through the tunnel. (The page is on
# loopback, which NO_PROXY rightly exempts; --noproxy '' lifts that for this one request.)
body=$(env -i PATH="$PATH" bash -c "$(clipboard)"$'\n'"curl -sS --max-time $VX_WAIT --noproxy '' '$VX_PAGE_URL'") ||
  vx_fail "curl with the copied settings failed"
[[ $body == *"$VX_PAGE_TOKEN"* ]] || vx_fail "curl with the copied settings did not fetch the page: $body"
vx_wait_until "$VX_WAIT" "the notification balloon to go" balloon_gone

vx_step "Choosing Start at login"
entry="$XDG_CONFIG_HOME/autostart/vexmora-vpn.desktop"
[ ! -e "$entry" ] || vx_fail "an autostart entry exists before the item was chosen"
menu=$(open_menu)
vx_choose_menu_item "$menu" 3
vx_wait_log "[DEBUG] Start at login set"
grep -qxF "Exec=$binary --minimized" "$entry" || vx_fail "the autostart entry does not start $binary --minimized: $(cat "$entry")"
vx_note "autostart entry: $(grep '^Exec=' "$entry")"
menu=$(open_menu)
import -window "$menu" "$VX_DIR/tray-menu-start-at-login.png"
xdotool key Escape
vx_wait_until "$VX_WAIT" "the tray menu to close" menu_closed

vx_step "Choosing Quit in the menu while connected"
menu=$(open_menu)
vx_choose_menu_item "$menu" 7
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
grep -qF 'Received signal' "$VX_APP_LOG" && vx_fail "the program ended through a signal, not Quit"
grep -qF 'closeEvent' "$VX_APP_LOG" && vx_fail "the program ended through closing the window, not Quit"
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
