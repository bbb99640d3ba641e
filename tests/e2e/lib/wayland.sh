# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# A Wayland session for the end-to-end tests, sourced after tests/e2e/lib.sh: weston's headless
# compositor (pixman renderer, so that its screenshots hold what clients draw), the program started
# as a Plasma Wayland session starts it, pictures of the compositor's output, and a
# StatusNotifierItem host on the same session bus: xfce4-panel's status tray on a private Xvfb
# with openbox. The tray protocol is D-Bus only, so a panel on X hosts a Wayland client's item as
# it would on the compositor; tests/e2e/lib/sni.py speaks to the item as a host does.

VX_WAYLAND_SOCKET=vexmora-wl-e2e
VX_WESTON_PID=''
# Debian's own Python, which has python3-gi (GLib's D-Bus), whatever python3 comes first on PATH.
VX_SNI_PYTHON=/usr/bin/python3
VX_SNI="$(dirname "${BASH_SOURCE[0]}")/sni.py"
VX_SNI_SERVICE=''     # the program's item on the bus, once registered
VX_SNI_PATH=''
# The Connect button's left end and the Disconnect button, in the compositor's pictures.
VX_CONNECT_PURPLE='#667eea'
VX_DISCONNECT_RED='#ef4444'
# The tray icon's body (the middle of its gradient), as the panel draws it.
VX_ICON_PURPLE='#6e64c8'

# vx_start_compositor: weston with no display on a socket in $XDG_RUNTIME_DIR; --debug lets
# weston-screenshooter take pictures of its output.
vx_start_compositor() {
  vx_step "Starting the Wayland compositor (weston, headless, socket $VX_WAYLAND_SOCKET)"
  vx_spawn weston "$VX_DIR/weston.log" env -u DISPLAY -u WAYLAND_DISPLAY weston --backend=headless-backend.so \
    --socket="$VX_WAYLAND_SOCKET" --idle-time=0 --use-pixman --debug --width=1024 --height=768
  VX_WESTON_PID=$VX_LAST_PID
  vx_wait_until "$VX_WAIT" "weston's socket" vx_while_alive "$VX_WESTON_PID" weston "$VX_DIR/weston.log" \
    test -S "$XDG_RUNTIME_DIR/$VX_WAYLAND_SOCKET"
  # Its shell draws the desktop once it runs: the first picture that works shows it ready.
  vx_wait_until "$VX_WAIT" "a picture of weston's output" vx_while_alive "$VX_WESTON_PID" weston "$VX_DIR/weston.log" \
    vx_wayland_screenshot "$VX_DIR/desktop-before.png"
}

# vx_wayland_screenshot FILE: a picture of the compositor's whole output, as weston-screenshooter
# takes it (it writes wayland-screenshot-<time>.png into its working directory).
vx_wayland_screenshot() {
  local scratch="$VX_DIR/screenshooter" shot
  rm -rf "$scratch"
  mkdir -p "$scratch"
  (cd "$scratch" && WAYLAND_DISPLAY=$VX_WAYLAND_SOCKET timeout "$VX_WAIT" weston-screenshooter) >"$VX_DIR/screenshooter.log" 2>&1 ||
    return 1
  shot=$(find "$scratch" -name 'wayland-screenshot*.png' | head -n 1)
  [ -n "$shot" ] && mv -f "$shot" "$1"
}

# vx_wayland_share COLOR: the share of the compositor's output close to COLOR, in a fresh picture.
vx_wayland_share() {
  vx_wayland_screenshot "$VX_DIR/wayland-probe.png" || return 1
  vx_share_of_color "$VX_DIR/wayland-probe.png" "$1"
}

# _vx_share_above SHARE MINIMUM
_vx_share_above() { awk -v share="$1" -v minimum="$2" 'BEGIN { exit !(share + 0 > minimum + 0) }'; }

# vx_wayland_shows COLOR MINIMUM: the compositor's output has more than MINIMUM of COLOR.
vx_wayland_shows() {
  local share
  share=$(vx_wayland_share "$1") || return 1
  _vx_share_above "$share" "$2"
}

# vx_start_sni_host: Xvfb, openbox and xfce4-panel, whose status tray registers the
# StatusNotifierWatcher on this run's session bus. DISPLAY is this X server's from here on: the
# program is started without it.
vx_start_sni_host() { vx_start_desktop xfce4-panel; }

# vx_panel_share COLOR: the share of the panel's strip at the top of the X screen close to COLOR.
vx_panel_share() {
  import -window root -crop 1280x32+0+0 +repage "$VX_DIR/panel-probe.png" 2>/dev/null || return 1
  vx_share_of_color "$VX_DIR/panel-probe.png" "$1"
}

vx_panel_shows_icon() {
  local share
  share=$(vx_panel_share "$VX_ICON_PURPLE") || return 1
  _vx_share_above "$share" 0.002
}

# vx_wayland_begin NAME: the common start of a Wayland test: the isolated settings store checked, a
# work folder, clean-up on every exit, the tunnel ports free, the tray host, the compositor and the
# loopback ss-server with this run's password.
vx_wayland_begin() {
  vx_require_isolated_settings
  vx_init "$HOME/e2e-wayland-$1"
  trap vx_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  vx_require_free_ports "$VX_SOCKS_PORT" "$VX_TUNNEL_PORT"
  vx_start_sni_host
  vx_start_compositor
  vx_start_tunnel_server "$VEXMORA_VPN_PASSWORD"
}

# vx_start_wayland_app BINARY [ARGUMENT...]: the program as a Plasma Wayland session starts it:
# WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland and Plasma's desktop variables, no DISPLAY and no
# QT_QPA_PLATFORM, so that Qt picks its Wayland platform by itself. The session bus is found at
# $XDG_RUNTIME_DIR/bus, as in a systemd session. With VX_QPA_PLATFORM set, that is passed as
# QT_QPA_PLATFORM and XDG_CURRENT_DESKTOP is VX_DESKTOP (sway's way: QT_QPA_PLATFORM=wayland).
VX_QPA_PLATFORM=''
VX_DESKTOP=KDE
vx_start_wayland_app() {
  local binary=$1
  shift
  [ -x "$binary" ] || vx_fail "the program $binary is missing or not executable"
  local session
  mapfile -t session < <(vx_wayland_session)
  vx_step "Starting Vexmora VPN${*:+ $*} on Wayland (${session[*]})"
  setpriv --pdeathsig TERM -- env -u DISPLAY -u QT_QPA_PLATFORM -u DBUS_SESSION_BUS_ADDRESS "${session[@]}" \
    VEXMORA_VPN_CHECK_URL="${VX_PAGE_URL:-${VEXMORA_VPN_CHECK_URL:-}}" \
    "$binary" "$@" >"$VX_APP_LOG" 2>"$VX_APP_ERR" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
}

# vx_wayland_session: the session's variables, one a line.
vx_wayland_session() {
  printf '%s\n' "WAYLAND_DISPLAY=$VX_WAYLAND_SOCKET" XDG_SESSION_TYPE=wayland "XDG_CURRENT_DESKTOP=$VX_DESKTOP"
  if [ "$VX_DESKTOP" = KDE ]; then
    printf '%s\n' XDG_SESSION_DESKTOP=KDE DESKTOP_SESSION=plasmawayland KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
  fi
  [ -z "$VX_QPA_PLATFORM" ] || printf '%s\n' "QT_QPA_PLATFORM=$VX_QPA_PLATFORM"
}

# vx_in_wayland_session COMMAND...: COMMAND with the session's variables and without DISPLAY.
vx_in_wayland_session() {
  local session
  mapfile -t session < <(vx_wayland_session)
  env -u DISPLAY -u QT_QPA_PLATFORM -u DBUS_SESSION_BUS_ADDRESS "${session[@]}" "$@"
}

_vx_item_registered() {
  local found
  found=$("$VX_SNI_PYTHON" "$VX_SNI" item "$VX_APP_PID" 2>/dev/null) || return 1
  read -r VX_SNI_SERVICE VX_SNI_PATH <<<"$found"
}

# vx_wait_tray_item: the program's item is in the watcher's RegisteredStatusNotifierItems; sets
# VX_SNI_SERVICE and VX_SNI_PATH.
vx_wait_tray_item() {
  vx_wait_until "$VX_WAIT" "the program's StatusNotifierItem in the watcher's list" _vx_item_registered
  vx_note "registered: $VX_SNI_SERVICE $VX_SNI_PATH"
}

# vx_tray_menu: the item's menu entries as the host reads them, "label|enabled|toggle-type|toggle-state"
# ("-" for a separator).
vx_tray_menu() { "$VX_SNI_PYTHON" "$VX_SNI" menu "$VX_APP_PID"; }

# vx_menu_labels MENU: the entries' labels, separators left out, joined with '|'.
vx_menu_labels() { grep -vx -- - <<<"$1" | cut -d'|' -f1 | paste -sd '|'; }

vx_tray_menu_labels() { vx_menu_labels "$(vx_tray_menu)"; }

_vx_menu_reads() { [ "$(vx_tray_menu_labels)" = "$1" ]; }

# vx_wait_tray_menu LABELS: the menu's labels, joined with '|', read LABELS.
vx_wait_tray_menu() { vx_wait_until "$VX_WAIT" "the tray menu to read $1" _vx_menu_reads "$1"; }

# vx_tray_menu_click LABEL: the host's click on the entry with that label.
vx_tray_menu_click() {
  vx_step "Choosing \"$1\" in the tray menu (com.canonical.dbusmenu Event)"
  "$VX_SNI_PYTHON" "$VX_SNI" click "$VX_APP_PID" "$1" || vx_fail "the tray menu's \"$1\" could not be clicked"
}

# vx_plasma_proxy_state: what the program switches on Plasma, as the desktop's own tools read it:
# GNOME's keys (gsettings) and kioslaverc's proxy keys (kreadconfig5).
vx_plasma_proxy_state() {
  gsettings list-recursively org.gnome.system.proxy | sort
  local key
  for key in ProxyType socksProxy httpProxy httpsProxy ftpProxy ReversedException; do
    printf 'kioslaverc %s=%s\n' "$key" \
      "$(kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key "$key" --default '(absent)')"
  done
}

vx_kde_proxy_type() { kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType --default '(absent)'; }
