#!/usr/bin/env bash
# Captures the program's window connected and disconnected and checks what it shows: the button red
# (#ef4444) and the status in green while connected; the button's purple gradient (#667eea to
# #764ba2, left to right) and no green once disconnected. Then the tray menu, and the window
# connected to a server that does not know the password: the button red, the status red
# ("⚠️ Connected, but no traffic passes"), no green. Keeps the captures as OUTDIR/connected.png,
# OUTDIR/disconnected.png, OUTDIR/tray-menu.png and OUTDIR/no-traffic.png.
#
# Usage: screenshots.sh OUTDIR   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
out=${1:?usage: screenshots.sh OUTDIR}
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
mkdir -p "$out"
out=$(cd "$out" && pwd)

vx_e2e_begin "screenshots"
vx_start_page_server
vx_start_app "$binary"
window=$(vx_wait_window)

RED='#ef4444'
GRADIENT_LEFT='#667eea'
GRADIENT_MIDDLE='#6e64c6'
GRADIENT_RIGHT='#764ba2'
STATUS_GREEN='#4caf50'

# vx_require_pixel IMAGE X Y "#rrggbb" WHAT: the pixel is that colour (within 12 per channel).
vx_require_pixel() {
  local rgb
  rgb=$(vx_pixel "$1" "$2" "$3")
  vx_color_near "$rgb" "$4" 12 || vx_fail "$5: pixel ($2,$3) of $1 is rgb($rgb), expected $4"
  vx_note "$5: pixel ($2,$3) is rgb($rgb) ~ $4"
}

# capture NAME: the window as it is now, in the scratch directory.
capture() { import -window "$window" "$VX_DIR/$1.png"; }

# button_color_is IMAGE COLOR...: the button's left end, right end and top middle have these colours
# (one colour for all three, or left/right/middle).
button_color_is() {
  local image=$1 left=$2 right=${3:-$2} middle=${4:-$2} x y w h
  read -r x y w h < <(vx_button_box_in "$image") || return 1
  vx_color_near "$(vx_pixel "$image" $((x + 12)) $((y + h / 2)))" "$left" 12 &&
    vx_color_near "$(vx_pixel "$image" $((x + w - 13)) $((y + h / 2)))" "$right" 12 &&
    vx_color_near "$(vx_pixel "$image" $((x + w / 2)) $((y + 6)))" "$middle" 12
}
captured_button_is() { capture "$1" && button_color_is "$VX_DIR/$1.png" "${@:2}"; }

# require_button NAME COLOR...: waits for the repaint, then reports the pixels checked.
require_button() {
  local name=$1
  shift
  vx_wait_until "$VX_WAIT" "the button in the $name capture to show $*" captured_button_is "$name" "$@"
  local x y w h
  read -r x y w h < <(vx_button_box_in "$VX_DIR/$name.png")
  vx_note "button at ($x,$y) ${w}x${h}"
  vx_require_pixel "$VX_DIR/$name.png" $((x + 12)) $((y + h / 2)) "$1" "$name, button's left end"
  vx_require_pixel "$VX_DIR/$name.png" $((x + w - 13)) $((y + h / 2)) "${2:-$1}" "$name, button's right end"
  vx_require_pixel "$VX_DIR/$name.png" $((x + w / 2)) $((y + 6)) "${3:-$1}" "$name, button's top middle"
}

green_share() { vx_share_of_color "$1" "$STATUS_GREEN"; }

vx_step "Disconnected at start: the purple gradient"
require_button start "$GRADIENT_LEFT" "$GRADIENT_RIGHT" "$GRADIENT_MIDDLE"

vx_step "Connecting with the button"
vx_click_button "$window"
vx_require_connected
vx_step "Connected: the button red, the status green"
require_button connected "$RED"
share=$(green_share "$VX_DIR/connected.png")
vx_note "share of status green: $share"
awk -v s="$share" 'BEGIN { exit !(s > 0.0003) }' || vx_fail "no green status text in the connected capture"

vx_step "Disconnecting with the button"
vx_click_button "$window"
vx_wait_log "$VX_DISABLED_LINE"
vx_require_proxy "$VX_PROXY_OFF"
vx_step "Disconnected: the purple gradient again, no green"
require_button disconnected "$GRADIENT_LEFT" "$GRADIENT_RIGHT" "$GRADIENT_MIDDLE"
share=$(green_share "$VX_DIR/disconnected.png")
vx_note "share of status green: $share"
awk -v s="$share" 'BEGIN { exit !(s < 0.00005) }' || vx_fail "green status text in the disconnected capture"

vx_step "The tray menu"
icon=$(vx_wait_tray_icon)
menu_open() { [ -n "$(vx_app_windows POPUP_MENU)" ]; }
menu_closed() { ! menu_open; }
vx_click_tray "$icon" 3
vx_wait_until "$VX_WAIT" "the tray menu to open" menu_open
menu=$(vx_app_windows POPUP_MENU | head -n 1)
# Mapped is not yet drawn: a capture of the menu may fail or come out empty at first.
menu_drawn() { [ "$( (vx_menu_rows "$menu" || true) | wc -l)" = 7 ]; }
vx_wait_until "$VX_WAIT" "the tray menu to show its 7 items" menu_drawn
import -window "$menu" "$VX_DIR/tray-menu.png"
xdotool key Escape
vx_wait_until "$VX_WAIT" "the tray menu to close" menu_closed

vx_step "A server that does not know the password: connected, but no traffic passes"
vx_stop_helper ss-server
vx_start_tunnel_server "not-the-password-$RANDOM$RANDOM"
vx_click_button "$window"
vx_wait_log "$VX_CONNECTED_LINE" 2
no_traffic_logged() { grep -q '^\[WARNING\] No traffic passes through the tunnel' "$VX_APP_LOG"; }
vx_wait_until "$VX_WAIT" "the no-traffic warning" no_traffic_logged
vx_note "$(grep '^\[WARNING\] No traffic passes' "$VX_APP_LOG" | head -n 1)"
# The status above the button turns red once the check has failed (the warning is logged just before).
status_red_share() {
  local y
  read -r _ y _ _ < <(vx_button_box_in "$1")
  convert "$1" -crop "400x${y}+0+0" +repage "$VX_DIR/status-probe.png"
  vx_share_of_color "$VX_DIR/status-probe.png" "$RED"
}
status_turned_red() { capture no-traffic && awk -v s="$(status_red_share "$VX_DIR/no-traffic.png")" 'BEGIN { exit !(s > 0.0005) }'; }
vx_wait_until "$VX_WAIT" "the status to turn red" status_turned_red
require_button no-traffic "$RED"
share=$(green_share "$VX_DIR/no-traffic.png")
vx_note "share of status green: $share; of red above the button: $(status_red_share "$VX_DIR/no-traffic.png")"
awk -v s="$share" 'BEGIN { exit !(s < 0.00005) }' || vx_fail "green status text in the no-traffic capture"

cp "$VX_DIR/connected.png" "$out/connected.png"
cp "$VX_DIR/disconnected.png" "$out/disconnected.png"
cp "$VX_DIR/tray-menu.png" "$out/tray-menu.png"
cp "$VX_DIR/no-traffic.png" "$out/no-traffic.png"
vx_note "kept connected.png, disconnected.png, tray-menu.png and no-traffic.png in $out"

vx_step "Ending the program (SIGTERM)"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
