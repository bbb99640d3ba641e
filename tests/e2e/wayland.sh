#!/usr/bin/env bash
# The program on a Wayland session, as KDE Plasma (or sway) runs it: a native client of a real
# compositor (weston, headless), its tray item hosted over D-Bus by a real StatusNotifierItem host on
# the same session bus (xfce4-panel's status tray, on a private Xvfb with openbox), driven through
# the menu the host reads, against a loopback ss-server. The proxy settings are read back with
# gsettings and kreadconfig5.
#
# Usage: wayland.sh WAY   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
#   session     Plasma's session variables, QT_QPA_PLATFORM unset: the window shows on the
#               compositor, the item is registered and drawn by the panel, its menu offers every
#               entry; Connect and Disconnect from the menu, connect again, then SIGTERM: the way
#               out is the one the X tests check
#   sway        QT_QPA_PLATFORM=wayland and sway's desktop name (GNOME's keys alone): connect from
#               the menu, SIGTERM
#   again       started in the tray (--minimized) on Plasma: no window; a second launch shows the
#               window through the single-instance socket and ends with status 0 (Wayland lets no
#               client raise or focus a window; showing a hidden one works)
#   compositor  the compositor dies (SIGKILL) under the connected program on Plasma: Qt's Wayland
#               platform ends it with _exit(1), and within 5 s the user's own proxy set-up is back
#               and no ss-local is left, switched off by the program itself before it ends
set -euo pipefail
way=${1:?usage: wayland.sh session|sway|again|compositor}
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/lib/wayland.sh
. "$(dirname "$0")/lib/wayland.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

MENU_OFFLINE='Show|Connect|Start at login|Connect at start|Copy terminal proxy settings|Server...|Quit'
MENU_ONLINE='Show|Disconnect|Start at login|Connect at start|Copy terminal proxy settings|Server...|Quit'
# How long the repair took is noted, a measure, not a bound: a busy machine takes longer.
REPAIR_DEADLINE_MS=$((VX_WAIT * 1000))
BROKEN_LINE='The Wayland connection broke. Did the Wayland compositor die?'
BROUGHT_FORWARD_LINE='[DEBUG] Vexmora VPN is already running: its window was brought forward'
WAYLAND_CLEANUP_LINE='[WARNING] The program is ending on a lost Wayland connection, cleaning up...'

now_ms() { date +%s%3N; }

# connect_from_menu: Connect chosen in the host's menu; connected as the X tests check it.
connect_from_menu() {
  local connects
  connects=$(($(vx_log_count "$VX_CONNECTED_LINE") + 1))
  vx_wait_tray_menu "$MENU_OFFLINE"
  vx_tray_menu_click Connect
  vx_wait_log "$VX_CONNECTED_LINE" "$connects"
  vx_require_connected
  vx_wait_tray_menu "$MENU_ONLINE"
  vx_note "connected: proxy $(vx_proxy_settings), ss-local PID $(vx_last_tunnel_pid)"
}

# sigterm_way_out: the way out the X tests check for SIGTERM.
sigterm_way_out() {
  vx_step "SIGTERM while connected"
  kill -TERM "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  vx_require_log "[DEBUG] Received signal 15, cleaning up..."
  vx_require_clean_end
  vx_require_guard_idle
}

vx_wayland_begin "$way"
vx_start_page_server
vx_shows_no_window_yet() { ! vx_wayland_shows "$VX_CONNECT_PURPLE" 0.0005; }
vx_shows_no_window_yet || vx_fail "the compositor shows the Connect button before the program runs"
! vx_panel_shows_icon || vx_fail "the panel shows the tray icon before the program runs"

case $way in
  session | again | compositor) ;;
  sway)
    VX_QPA_PLATFORM=wayland
    VX_DESKTOP=sway
    ;;
  *) vx_fail "unknown way: $way" ;;
esac

if [ "$way" = compositor ]; then
  vx_step "Giving the user a proxy set-up of their own"
  gsettings set org.gnome.system.proxy mode auto
  gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.example.org/proxy.pac'
  kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType 2
  kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpProxy 'http://proxy.example.org 3128'
fi
before="$VX_DIR/proxy-before.txt"
vx_plasma_proxy_state >"$before"

if [ "$way" = again ]; then
  vx_start_wayland_app "$binary" --minimized
  vx_wait_tray_item
  vx_wait_log "[DEBUG] Started in the tray (--minimized)"
  vx_shows_no_window_yet || vx_fail "the window shows although the program started in the tray"
  vx_step "Launching the program again"
  status=0
  vx_in_wayland_session timeout "$VX_WAIT" "$binary" >"$VX_DIR/again.log" 2>&1 </dev/null || status=$?
  [ "$status" = 0 ] || vx_fail "the second launch ended with status $status: $(cat "$VX_DIR/again.log")"
  grep -qxF "$BROUGHT_FORWARD_LINE" "$VX_DIR/again.log" || vx_fail "the second launch did not reach the first: $(cat "$VX_DIR/again.log")"
else
  vx_start_wayland_app "$binary"
  vx_wait_tray_item
fi
vx_wait_until "$VX_WAIT" "the window on the compositor (its Connect button)" vx_wayland_shows "$VX_CONNECT_PURPLE" 0.002
vx_wayland_screenshot "$VX_DIR/wayland-disconnected.png"
! grep -q 'Could not load the Qt platform plugin\|X11 connection' "$VX_APP_ERR" || vx_fail "Qt did not run on Wayland: $(cat "$VX_APP_ERR")"

case $way in
  session)
    vx_wait_until "$VX_WAIT" "the panel to draw the tray icon" vx_panel_shows_icon
    import -window root "$VX_DIR/panel-with-icon.png" 2>/dev/null || true
    menu=$(vx_tray_menu)
    vx_note "the host reads the menu: $(paste -sd ';' <<<"$menu")"
    [ "$(vx_menu_labels "$menu")" = "$MENU_OFFLINE" ] || vx_fail "the tray menu reads: $menu"
    [ "$(awk -F'|' '$1 == "Start at login" { print $4 }' <<<"$menu")" = 0 ] ||
      vx_fail "Start at login is not offered unchecked: $menu"

    connect_from_menu
    [ "$(vx_kde_proxy_type)" = 1 ] || vx_fail "kioslaverc's ProxyType reads '$(vx_kde_proxy_type)' while connected, expected 1"
    vx_wait_until "$VX_WAIT" "the window to offer Disconnect" vx_wayland_shows "$VX_DISCONNECT_RED" 0.01
    vx_wayland_screenshot "$VX_DIR/wayland-connected.png"

    tunnel=$(vx_last_tunnel_pid)
    vx_tray_menu_click Disconnect
    vx_wait_log "$VX_DISABLED_LINE"
    vx_require_proxy "$VX_PROXY_OFF"
    vx_wait_until "$VX_WAIT" "ss-local (PID $tunnel) to be gone" vx_tunnel_gone "$tunnel"
    vx_plasma_proxy_state | cmp -s "$before" - || {
      vx_plasma_proxy_state | diff -u "$before" - >&2 || true
      vx_fail "the proxy set-up after Disconnect is not the one from before"
    }
    ! curl -sS --max-time 5 --noproxy '' --socks5-hostname "127.0.0.1:$VX_SOCKS_PORT" "$VX_PAGE_URL" >/dev/null 2>&1 ||
      vx_fail "a page still comes through port $VX_SOCKS_PORT after Disconnect"
    vx_wait_until "$VX_WAIT" "the window to offer Connect again" vx_wayland_shows "$VX_CONNECT_PURPLE" 0.002
    vx_app_exited && vx_fail "the program ended on disconnect"

    connect_from_menu
    sigterm_way_out
    ;;
  again)
    vx_app_exited && vx_fail "the program ended after the second launch"
    connect_from_menu
    sigterm_way_out
    ;;
  sway)
    connect_from_menu
    [ "$(vx_kde_proxy_type)" = '(absent)' ] || vx_fail "kioslaverc was switched on sway: ProxyType reads '$(vx_kde_proxy_type)'"
    sigterm_way_out
    ;;
  compositor)
    connect_from_menu
    [ "$(vx_kde_proxy_type)" = 1 ] || vx_fail "kioslaverc's ProxyType reads '$(vx_kde_proxy_type)' while connected, expected 1"
    program=$VX_APP_PID
    guard=$(vx_guard_pid)
    vx_step "Killing the compositor (weston, PID $VX_WESTON_PID) under the connected program"
    started=$(now_ms)
    kill -KILL "$VX_WESTON_PID"
    # restored: the user's own set-up is back and no ss-local of this run is left.
    restored() { vx_plasma_proxy_state | cmp -s "$before" - && [ -z "$(vx_live_tunnels)" ]; }
    until restored; do
      if [ $(($(now_ms) - started)) -gt "$REPAIR_DEADLINE_MS" ]; then
        vx_plasma_proxy_state | diff -u "$before" - >&2 || true
        vx_fail "$REPAIR_DEADLINE_MS ms after the compositor's death: proxy set-up not back or ss-local left ($(vx_live_tunnels | tr '\n' ' '))"
      fi
      sleep 0.05
    done
    vx_note "the user's proxy set-up was back and ss-local gone after $(($(now_ms) - started)) ms"
    vx_wait_app_exit "$VX_WAIT"
    [ "$VX_APP_STATUS" = 1 ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected 1 (Qt's own _exit)"
    grep -qxF "$BROKEN_LINE" "$VX_APP_ERR" || vx_fail "Qt did not report the broken Wayland connection: $(cat "$VX_APP_ERR")"
    # The program switched off itself, before Qt's _exit: its guard had nothing left to do.
    vx_require_log "$WAYLAND_CLEANUP_LINE"
    vx_require_log "[DEBUG] VPN disconnected, proxy reset"
    vx_require_log "$VX_DISABLED_LINE"
    for pid in $(vx_tunnel_pids); do
      vx_require_log "[DEBUG] Terminating ss-local (PID=$pid)..."
    done
    vx_wait_until "$VX_WAIT" "the guard (PID $guard) to end" vx_gone "$guard"
    ! grep -q 'ended without cleaning up' "$VX_APP_LOG" || vx_fail "the guard had to repair after the program (PID $program)"
    [ ! -e "$HOME/.vexmora-vpn/system-proxy.marker" ] || vx_fail "the marker is still there"
    ;;
esac
vx_step "Exit status $VX_APP_STATUS; proxy $(vx_proxy_settings); no ss-local left"
