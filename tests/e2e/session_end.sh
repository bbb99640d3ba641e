#!/usr/bin/env bash
# The desktop session ends under the connected program: a real X session manager (xsm) starts the
# program, the program is connected with a click, then xsm shuts the session down. The tunnel and
# the proxy setting must be down before the program is gone, and it ends with status 0.
#
# Usage: session_end.sh WAY   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
#   signal  xsm's own shutdown on SIGTERM, as at a system shutdown: "save yourself" (local, no
#           interaction, fast), then "die"
#   dialog  the user's Shutdown (With Checkpoint) in xsm's window, saving Both with interaction
#           None: Qt asks the program to commit its data, then the session manager says "die"
set -euo pipefail
way=${1:?usage: session_end.sh signal|dialog}
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
command -v xsm >/dev/null || vx_fail "xsm is missing; install the test dependencies (scripts/install-deps test)"
command -v iceauth >/dev/null || vx_fail "iceauth (xsm needs it) is missing; install scripts/install-deps test"

vx_e2e_begin "session-$way"
vx_start_page_server

# xsm starts the programs of ~/.xsmstartup with SESSION_MANAGER pointing at itself. The launcher
# records the program's PID and, once it has ended, its exit status.
launcher="$VX_DIR/start-vexmora"
cat >"$launcher" <<LAUNCHER
#!/bin/sh
env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$binary" >"$VX_APP_LOG" 2>"$VX_APP_ERR" </dev/null &
echo \$! >"$VX_DIR/app.pid"
wait \$!
echo \$? >"$VX_DIR/app.status"
LAUNCHER
chmod +x "$launcher"
printf '%s\n' "$launcher" >"$HOME/.xsmstartup"

vx_step "Starting the session manager (xsm), which starts Vexmora VPN"
# Line-buffered: its log tells what it sent, while it still runs.
vx_spawn xsm "$VX_DIR/xsm.log" stdbuf -oL -eL xsm -verbose
xsm=$VX_LAST_PID
vx_wait_until "$VX_WAIT" "xsm to start the program" vx_while_alive "$xsm" xsm "$VX_DIR/xsm.log" test -s "$VX_DIR/app.pid"
VX_APP_PID=$(cat "$VX_DIR/app.pid")
window=$(vx_wait_window)
# Qt registers with the session manager while it starts, before any window is shown.
vx_wait_until "$VX_WAIT" "the program to join the session" grep -q "sent REGISTER CLIENT REPLY" "$VX_DIR/xsm.log"

vx_step "Connecting with the button"
vx_click_button "$window"
vx_require_connected

# dialog_widget WINDOW ROW COLUMN: "X Y" (screen) of the middle of a widget of one of xsm's windows,
# counting rows of widgets from the top and widgets in a row from the left (both from 1, labels
# included). Athena widgets are windows of their own, so the window's tree gives their places.
dialog_widget() {
  xwininfo -tree -id "$1" |
    awk '$2 == "(has" && match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+$/) {
           split($NF, at, "+"); split($(NF - 1), size, "[x+]")
           if (size[1] > 8 && size[2] > 8) print at[3], at[2], size[1], size[2] }' |
    sort -n -k1,1 -k2,2 |
    awk -v row="$2" -v column="$3" '
      { if (n == 0 || $1 - last > 4) n++; last = $1; if (n == row && ++seen == column) { print $2 + int($3 / 2), $1 + int($4 / 2); exit } }'
}
click_at() { xdotool mousemove "$1" "$2" click 1; }
# The windows on show, by id; a menu that pops up is a new one among them.
visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
_menu_shown() { [ -n "$(comm -13 "$VX_DIR/windows-before-menu" <(visible_windows))" ]; }
shutdown_dialog() { xdotool search --onlyvisible --name '^Shutdown$' 2>/dev/null | head -n 1; }
_shutdown_dialog_shown() { [ -n "$(shutdown_dialog)" ]; }

case $way in
  signal)
    vx_step "xsm shuts the session down (SIGTERM)"
    kill -TERM "$xsm"
    ;;
  dialog)
    vx_step "Shutdown > With Checkpoint in xsm's window"
    main=$(xdotool search --onlyvisible --name '^xsm: ' | head -n 1)
    [ -n "$main" ] || vx_fail "xsm's window is not shown"
    read -r x y < <(dialog_widget "$main" 2 2)  # the Shutdown menu button: press, choose, release
    visible_windows >"$VX_DIR/windows-before-menu"
    xdotool mousemove "$x" "$y" mousedown 1
    # The release must land on the menu: xsm has to have put it up first.
    vx_wait_until "$VX_WAIT" "xsm's Shutdown menu" _menu_shown
    xdotool mousemove "$x" $((y + 27)) mouseup 1
    vx_wait_until "$VX_WAIT" "xsm's Shutdown dialog" _shutdown_dialog_shown
    dialog=$(shutdown_dialog)
    # Save Type is Both already (a click on it would unset it).
    vx_step "Session name, interaction None, Shutdown"
    read -r x y < <(dialog_widget "$dialog" 1 2)  # the session's name
    click_at "$x" "$y"
    xdotool type --delay 20 vexmora-e2e
    read -r x y < <(dialog_widget "$dialog" 3 2)  # Interact Style: None
    click_at "$x" "$y"
    import -window "$dialog" "$VX_DIR/shutdown-dialog.png" 2>/dev/null || true
    read -r x y < <(dialog_widget "$dialog" 4 1)  # Shutdown
    click_at "$x" "$y"
    ;;
  *)
    vx_fail "unknown way: $way"
    ;;
esac

vx_wait_until "$VX_WAIT" "the program to end" test -s "$VX_DIR/app.status"
VX_APP_PID=''
VX_APP_STATUS=$(cat "$VX_DIR/app.status")
grep -q 'sent DIE' "$VX_DIR/xsm.log" || vx_fail "xsm never told the program to die"
if [ "$way" = dialog ]; then
  # Asked to commit its data, the program took the tunnel down then, before the session went.
  vx_require_log "[DEBUG] The desktop session is ending, cleaning up..."
  ending=$(grep -nxF "[DEBUG] The desktop session is ending, cleaning up..." "$VX_APP_LOG" | head -n 1 | cut -d: -f1)
  stopped=$(grep -nF "[DEBUG] Terminating ss-local" "$VX_APP_LOG" | head -n 1 | cut -d: -f1)
  [ -n "$stopped" ] && [ "$stopped" -gt "$ending" ] || vx_fail "the tunnel was not taken down when the session ended"
fi
vx_require_clean_end
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
