# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# The private X desktop of tests/e2e/lib.sh: Xvfb on a display number of its own, openbox and
# trayer; the windows the window manager manages (the program's window, another one put in front
# of it), the program's tray icon and clicks on it, its menus, pixels and colours of captures, and
# the desktop's state when a wait on it fails.

# ---------------------------------------------------------------------------------------------
# The private desktop: Xvfb on a display number of its own, openbox, trayer

# Display numbers are claimed from here up; :0 to :9 are left to real desktops.
VX_FIRST_DISPLAY=10

# vx_claim_display: a display number no other run of these tests on this machine uses meanwhile,
# held with a lock the kernel drops when this run and everything it started have ended. Xvfb's
# own search (-displayfd) takes the first number whose socket is free in this network namespace,
# which is :0 in every test's own namespace: runs at the same time would then compile their
# keymaps into the same /var/lib/xkb/server-0.xkm (a server that reads another's half-written
# file dies: "Failed to activate virtual core keyboard") and replace each other's
# /tmp/.X11-unix/X0.
VX_DISPLAY_NUMBER=''
vx_claim_display() {
  local number fd
  for ((number = ${1:-$VX_FIRST_DISPLAY}; number < VX_FIRST_DISPLAY + 500; number++)); do
    exec {fd}>>"/tmp/.vexmora-e2e-display-$number.lock" || continue
    if flock -n "$fd"; then
      [ -z "$VX_DISPLAY_LOCK" ] || exec {VX_DISPLAY_LOCK}>&-
      VX_DISPLAY_LOCK=$fd
      VX_DISPLAY_NUMBER=$number
      return 0
    fi
    exec {fd}>&-
  done
  vx_fail "no free display number from :$VX_FIRST_DISPLAY on"
}

# Xvfb writes its display number and a newline once it accepts connections.
vx_display_ready() {
  [ -s "$VX_DIR/display" ] && [ -z "$(tail -c 1 "$VX_DIR/display")" ] && grep -qx '[0-9][0-9]*' "$VX_DIR/display"
}

# vx_wm_running: openbox has run its start-up command, which it does once it handles requests. Its
# _NET_SUPPORTING_WM_CHECK comes earlier: a tray host mapped then stayed unmapped and unmanaged in
# about one start in fifteen on a busy machine.
vx_wm_running() { [ -e "$VX_DIR/openbox-running" ]; }

# vx_clients: the top-level windows the window manager manages (its _NET_CLIENT_LIST), read in one
# request. Searching the whole window tree instead (xdotool search) takes several requests per
# window, about 470 round trips over the hundred windows of this desktop, each time, on the same
# X server that the windows being waited for need.
vx_clients() { xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-fA-F]*' || true; }

vx_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

# vx_client_with PROPERTY VALUE TYPE: the first managed, viewable window whose PROPERTY (of TYPE)
# reads exactly VALUE, as xprop writes it after " = "; its id in decimal, as xdotool writes ids.
vx_client_with() {
  local id
  for id in $(vx_clients); do
    if xprop -id "$id" "$1" 2>/dev/null | grep -qxF -- "$1($3) = $2" && vx_viewable "$id"; then
      printf '%d\n' "$id"
      return 0
    fi
  done
  return 1
}

# vx_tray_panel: trayer's panel, once the window manager has it on the screen.
vx_tray_panel() { vx_client_with WM_CLASS '"panel", "trayer"' STRING; }

vx_tray_host_ready() { vx_tray_panel >/dev/null; }

# vx_start_x_server: Xvfb on a claimed display number; another number when something else (not
# one of these tests) serves that one already.
vx_start_x_server() {
  local number=$VX_FIRST_DISPLAY xvfb
  while :; do
    vx_claim_display "$number"
    number=$VX_DISPLAY_NUMBER
    vx_step "Starting Xvfb on :$number (1280x800, no TCP)"
    # -noreset: without it the server resets whenever its last client leaves (e.g. a probe), and a
    # client connecting during that reset is turned away.
    : >"$VX_DIR/display"
    exec 9>"$VX_DIR/display"
    vx_spawn Xvfb "$VX_DIR/xvfb.log" Xvfb ":$number" -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset
    exec 9>&-
    xvfb=$VX_LAST_PID
    vx_wait_until "$VX_WAIT" "Xvfb to report its display" _vx_x_server_settled "$xvfb"
    if vx_display_ready; then
      break
    fi
    grep -q 'server already running\|already active' "$VX_DIR/xvfb.log" ||
      vx_fail "Xvfb ended: $(tail -n 20 "$VX_DIR/xvfb.log")"
    vx_note "display :$number is taken by another X server; trying the next"
    number=$((number + 1))
  done
  DISPLAY=":$number"
  export DISPLAY
  unset WAYLAND_DISPLAY
  VX_XVFB_PID=$xvfb
}
_vx_x_server_settled() { vx_display_ready || vx_gone "$1"; }

# vx_start_desktop [TRAY]: Xvfb, openbox and a tray host: trayer (XEmbed, the default), xfce4-panel
# (StatusNotifierItem, vx_start_xfce_panel) or none.
vx_start_desktop() {
  vx_start_x_server

  vx_step "Starting the window manager (openbox)"
  rm -f "$VX_DIR/openbox-running"
  vx_spawn openbox "$VX_DIR/openbox.log" openbox --sm-disable --startup "touch '$VX_DIR/openbox-running'"
  vx_wait_until "$VX_WAIT" "openbox to manage the display" vx_while_alive "$VX_LAST_PID" openbox "$VX_DIR/openbox.log" vx_wm_running

  local tray=${1:-trayer}
  if [ "$tray" != trayer ]; then
    # A desktop session tells its bus the display, so that the services D-Bus starts on demand
    # (the notification service, the panel's settings store) draw there.
    dbus-update-activation-environment DISPLAY
  fi
  case "$tray" in
    trayer) vx_start_trayer ;;
    xfce4-panel) vx_start_xfce_panel ;;
    none) ;;
    *) vx_fail "unknown tray host $tray" ;;
  esac
}

# vx_sni_host_registered: the session bus has a StatusNotifierItem host (the watcher says so).
vx_sni_host_registered() {
  dbus-send --session --print-reply=literal --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:IsStatusNotifierHostRegistered \
    2>/dev/null | grep -q 'boolean true'
}

# vx_start_xfce_panel: XFCE's panel (4.18) with its default layout, whose status tray is a
# StatusNotifierItem host (and watcher) on the session bus; ready once the watcher reports the host.
vx_start_xfce_panel() {
  vx_step "Starting the StatusNotifierItem host (xfce4-panel's status tray)"
  vx_spawn xfce4-panel "$VX_DIR/xfce4-panel.log" xfce4-panel --disable-wm-check
  vx_wait_until "$VX_WAIT" "xfce4-panel's status tray on the session bus" \
    vx_while_alive "$VX_LAST_PID" xfce4-panel "$VX_DIR/xfce4-panel.log" vx_sni_host_registered
}

vx_start_trayer() {
  vx_step "Starting the tray host (trayer)"
  vx_spawn trayer "$VX_DIR/trayer.log" trayer --edge top --align right --widthtype request --height 32 \
    --SetDockType true --transparent false --monitor primary
  vx_wait_until "$VX_WAIT" "trayer's panel" vx_while_alive "$VX_LAST_PID" trayer "$VX_DIR/trayer.log" vx_tray_host_ready
}

# ---------------------------------------------------------------------------------------------
# Windows, the tray icon and menus

vx_find_window() { vx_client_with _NET_WM_NAME "\"$VX_TITLE\"" UTF8_STRING; }

# vx_wait_window: prints the program's window id once it is mapped.
vx_wait_window() {
  vx_wait_until "$VX_WAIT" "the program's window" _vx_window_shown
  vx_find_window
}
_vx_window_shown() { [ -n "$(vx_find_window)" ]; }

vx_active_window() { xdotool getactivewindow 2>/dev/null || true; }

vx_active_is() { [ "$(vx_active_window)" = "$1" ]; }

# vx_put_window_in_front WIN: another program's window (xmessage) over WIN, made the active one;
# its id goes to VX_FRONT_WINDOW (not printed: a subshell would lose the helper it starts).
VX_FRONT_WINDOW=''
_vx_front_window() { xdotool search --onlyvisible --classname '^vexmora-front$' 2>/dev/null | head -n 1; }
_vx_front_shown() { [ -n "$(_vx_front_window)" ]; }
vx_put_window_in_front() {
  local wx wy
  vx_step "Putting another window in front (xmessage)"
  read -r wx wy _ _ < <(vx_geometry "$1")
  vx_spawn xmessage "$VX_DIR/xmessage.log" xmessage -name vexmora-front -geometry "360x160+$((wx + 20))+$((wy + 60))" \
    'A window in front of Vexmora VPN'
  vx_wait_until "$VX_WAIT" "the front window" _vx_front_shown
  VX_FRONT_WINDOW=$(_vx_front_window)
  timeout "$VX_WAIT" xdotool windowactivate --sync "$VX_FRONT_WINDOW" >/dev/null 2>&1 || true
  vx_wait_until "$VX_WAIT" "the front window to be active" vx_active_is "$VX_FRONT_WINDOW"
}

# vx_window_size WIN: "W H".
vx_window_size() {
  xwininfo -id "$1" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w, h }'
}

# vx_app_windows TYPE: visible windows of the program with the given _NET_WM_WINDOW_TYPE
# (NORMAL, POPUP_MENU, TOOLTIP, ...); Qt names the most specific type first.
vx_app_windows() {
  local id
  for id in $(xdotool search --onlyvisible --classname "$VX_APP_CLASS" 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q "= _NET_WM_WINDOW_TYPE_$1\(,\|$\)" && printf '%s\n' "$id"
  done
  return 0
}

# vx_geometry WIN: "X Y W H" on the screen.
vx_geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
    /^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { if (w != "") print x, y, w, h }'
}

# vx_tray_icon: the window trayer embedded for the program (a child of trayer's panel).
vx_tray_icon() {
  local panel
  panel=$(vx_tray_panel) || return 0
  xwininfo -tree -id "$panel" 2>/dev/null | awk '/\("vexmora-vpn" / { print $1; exit }'
}

_vx_tray_icon_embedded() {
  local icon x y w h
  icon=$(vx_tray_icon)
  [ -n "$icon" ] || return 1
  xwininfo -id "$icon" 2>/dev/null | grep -q 'Map State: IsViewable' || return 1
  read -r x y w h < <(vx_geometry "$icon") || return 1
  [ "${w:-0}" -ge 8 ] && [ "${h:-0}" -ge 8 ]
}

vx_wait_tray_icon() {
  vx_wait_until "$VX_WAIT" "the tray icon to be embedded in trayer" _vx_tray_icon_embedded
  vx_tray_icon
}

# vx_tray_point ICON: "X Y" on the screen inside the icon and outside every other window of the
# program that floats over it (a notification balloon may cover part of the icon).
vx_tray_point() {
  local icon=$1 ix iy iw ih
  read -r ix iy iw ih < <(vx_geometry "$icon")
  local covers=() id
  for id in $(vx_app_windows TOOLTIP) $(vx_app_windows POPUP_MENU); do
    covers+=("$(vx_geometry "$id")")
  done
  local fx fy px py covered cover cx cy cw ch
  for fx in 50 25 75 10 90; do
    for fy in 50 25 75 10 90; do
      px=$((ix + iw * fx / 100))
      py=$((iy + ih * fy / 100))
      covered=0
      for cover in "${covers[@]}"; do
        read -r cx cy cw ch <<<"$cover"
        if [ "$px" -ge "$cx" ] && [ "$px" -lt $((cx + cw)) ] && [ "$py" -ge "$cy" ] && [ "$py" -lt $((cy + ch)) ]; then
          covered=1
        fi
      done
      if [ "$covered" = 0 ]; then
        printf '%s %s\n' "$px" "$py"
        return 0
      fi
    done
  done
  return 1
}
_vx_tray_point_free() { vx_tray_point "$1" >/dev/null; }

# vx_click_tray ICON BUTTON [REPEAT]: clicks the tray icon (REPEAT 2: a double click).
# Qt makes a press of the same button within its double-click interval (400 ms) of the previous
# one a double click as well: a right click that soon after the one that opened the last menu
# opens the new menu and closes it at once. So each click here comes at least a second after the
# previous one on the icon (kept in a file, as callers often run in a subshell).
vx_click_tray() {
  local icon=$1 button=$2 repeat=${3:-1} x y stamp="$VX_DIR/last-tray-click" since_ms wait_ms
  vx_wait_until "$VX_WAIT" "a part of the tray icon that nothing covers" _vx_tray_point_free "$icon"
  read -r x y < <(vx_tray_point "$icon")
  if [ -s "$stamp" ]; then
    since_ms=$((($(date +%s%N) - $(<"$stamp")) / 1000000))
    if [ "$since_ms" -lt 1000 ]; then
      wait_ms=$((1000 - since_ms))
      sleep "$((wait_ms / 1000)).$(printf '%03d' $((wait_ms % 1000)))"
    fi
  fi
  xdotool mousemove "$x" "$y" click --repeat "$repeat" --delay 120 "$button"
  date +%s%N >"$stamp"
}

vx_pointer_away() { xdotool mousemove 0 799; }

# vx_menu_rows MENU: the middle y (menu coordinates) of each row of text in the menu, top to bottom.
vx_menu_rows() {
  local shot="$VX_DIR/menu-probe.png"
  import -window "$1" "$shot" 2>/dev/null || return 1
  # Dark text on a light menu: per row, the share of dark pixels; consecutive dark rows make one item.
  # The frame is shaved off first (its dark edge would touch every row).
  convert "$shot" -shave 3x3 -colorspace Gray -threshold 50% -negate -scale '1x!' -depth 16 txt:- 2>/dev/null |
    awk -F'[,: ]+' -v shaved=3 'BEGIN { start = -1 }
      /^#/ { next }
      { y = $2; dark = ($0 !~ /#000000/) }
      dark && start < 0 { start = y }
      !dark && start >= 0 { if (y - start >= 5) print int((start + y - 1) / 2) + shaved; start = -1 }'
}

# vx_choose_menu_item MENU INDEX: clicks the INDEX-th (1-based) row of text of an open menu.
vx_choose_menu_item() {
  local menu=$1 index=$2 mx my mw row
  read -r mx my mw _ < <(vx_geometry "$menu")
  row=$(vx_menu_rows "$menu" | sed -n "${index}p")
  [ -n "$row" ] || vx_fail "the menu has no item number $index (rows: $(vx_menu_rows "$menu" | tr '\n' ' '))"
  xdotool mousemove "$((mx + mw / 2))" "$((my + row))"
  xdotool click 1
}

# ---------------------------------------------------------------------------------------------
# Images

# vx_pixel IMAGE X Y: "R G B" (0-255).
vx_pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:
}

# vx_color_near "R G B" "#rrggbb" TOLERANCE: every channel within TOLERANCE.
vx_color_near() {
  local r g b hex=${2#\#} tol=$3
  read -r r g b <<<"$1"
  local er=$((16#${hex:0:2})) eg=$((16#${hex:2:2})) eb=$((16#${hex:4:2}))
  [ $((r > er ? r - er : er - r)) -le "$tol" ] && [ $((g > eg ? g - eg : eg - g)) -le "$tol" ] &&
    [ $((b > eb ? b - eb : eb - b)) -le "$tol" ]
}

# vx_share_of_color IMAGE "#rrggbb": the fraction (0..1) of the image's pixels close to that colour.
vx_share_of_color() {
  convert "$1" -alpha off -fuzz 6% -fill black +opaque "$2" -fill white -opaque "$2" -colorspace Gray -format '%[fx:mean]' info:
}

# ---------------------------------------------------------------------------------------------
# Diagnostics

# vx_show_desktop_state: what each helper is doing and what the window manager manages, for a
# wait that failed on the desktop.
vx_show_desktop_state() {
  [ -n "$VX_XVFB_PID" ] || return 0
  local i pid id
  printf -- '--- desktop on %s ---\n' "${DISPLAY:-?}" >&2
  for ((i = 0; i < ${#VX_PIDS[@]}; i++)); do
    pid=${VX_PIDS[i]}
    printf '%s (PID %s): state %s, waiting in %s\n' "${VX_NAMES[i]}" "$pid" "$(vx_proc_state "$pid" || echo gone)" \
      "$(cat "/proc/$pid/wchan" 2>/dev/null || echo '?')" >&2
  done
  timeout 10 xprop -root _NET_CLIENT_LIST >&2 || true
  for id in $(vx_clients); do
    timeout 10 xprop -id "$id" WM_CLASS _NET_WM_NAME >&2 || true
  done
  # What is docked in the tray host, if one runs.
  for id in $(timeout 10 xdotool search --classname '^panel$' 2>/dev/null); do
    timeout 10 xwininfo -tree -id "$id" 2>/dev/null | sed -n '/child/,$p' >&2 || true
  done
}
