#!/usr/bin/env bash
# A first run as a new user meets it: no settings anywhere, the program started on a real X
# display. The window asks for the server: the provider's ss:// link typed into it with xdotool
# (the focus is in the link field), Return saves it, and the Connect that comes back connects to
# the loopback ss-server with traffic through the tunnel. Nothing of the tunnel is written before
# the save. Then a settings file that is not usable: the reason in a message box on the display as
# well as on standard error, and exit status 1 once the box is closed (with Return: Close is its
# default). Then one that cannot be read at all (a NUL in it): the box's "Set up again" (Alt+S)
# moves it aside, kept, and the window asks for the server, which a link sets up again. With OUTDIR
# the form, link read, is kept as OUTDIR/first-run.png.
#
# Usage: first_run.sh [OUTDIR]   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
out=${1:-}

# start_without_settings: as vx_start_app, with no deployment settings in the environment either.
start_without_settings() {
  vx_step "Starting Vexmora VPN without any settings"
  setpriv --pdeathsig TERM -- env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u VEXMORA_VPN_HOST \
    -u VEXMORA_VPN_PASSWORD QT_QPA_PLATFORM=xcb VEXMORA_VPN_CHECK_URL="${VX_PAGE_URL:-}" \
    "$binary" >"$VX_APP_LOG" 2>"$VX_APP_ERR" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
}

vx_e2e_begin "first-run"
vx_start_page_server
settings_file="$XDG_CONFIG_HOME/vexmora-vpn/deployment.conf"
tunnel_config="$HOME/.vexmora-vpn/ss-config.json"
[ ! -e "$settings_file" ] || vx_fail "$settings_file exists before the first run"
link="ss://$(printf '%s' "chacha20-ietf-poly1305:$VEXMORA_VPN_PASSWORD" | base64 -w0 | tr '+/' '-_' | tr -d '=')"
link+="@127.0.0.1:17943#Loopback"

start_without_settings
window=$(vx_wait_window)
vx_wait_log '[DEBUG] Signal handlers registered (SIGTERM, SIGINT, SIGHUP, SIGQUIT)'
[ ! -e "$tunnel_config" ] || vx_fail "ss-config.json was written before a server was set up"
timeout "$VX_WAIT" xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true

vx_step "Typing the link (the focus starts in the link field)"
xdotool type --delay 2 -- "$link"
if [ -n "$out" ]; then
  mkdir -p "$out"
  # The last keystroke's repaint: the picture no longer changes from one capture to the next (PPM,
  # which carries no time stamps that would tell two captures of one picture apart).
  form_settled() {
    import -window "$window" "$VX_DIR/form-now.ppm" 2>/dev/null || return 1
    local same=1
    cmp -s "$VX_DIR/form-now.ppm" "$VX_DIR/form-before.ppm" 2>/dev/null || same=0
    mv "$VX_DIR/form-now.ppm" "$VX_DIR/form-before.ppm"
    [ "$same" = 1 ]
  }
  vx_wait_until "$VX_WAIT" "the form's picture to settle" form_settled
  import -window "$window" "$out/first-run.png"
  vx_note "form captured as $out/first-run.png"
fi
vx_step "Return saves"
xdotool key Return
saved() { [ -s "$settings_file" ] && [ -s "$tunnel_config" ]; }
vx_wait_until "$VX_WAIT" "the settings file and ss-config.json" saved
grep -qx 'host=127.0.0.1' "$settings_file" || vx_fail "the settings file lacks the host: $(cat "$settings_file")"
grep -qx 'port=17943' "$settings_file" || vx_fail "the settings file lacks the port: $(cat "$settings_file")"
grep -qx 'method=chacha20-ietf-poly1305' "$settings_file" || vx_fail "the settings file lacks the method"
[ "$(stat -c %a "$settings_file")" = 600 ] || vx_fail "$settings_file has mode $(stat -c %a "$settings_file")"
[ "$(stat -c %a "$(dirname "$settings_file")")" = 700 ] || vx_fail "its folder is not 0700"
vx_note "saved: $(grep -v '^password=' "$settings_file" | tr '\n' ' ')"

vx_step "Connect, back in the same window"
read -r x y w h < <(vx_wait_button "$window")
vx_note "button at ($x,$y) ${w}x${h}"
vx_click_button "$window"
vx_require_connected
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end

vx_step "A settings file that is not usable: a message box, then exit status 1"
printf 'host=not a host!\npassword=x\n' >"$settings_file"
start_without_settings
box_shown() { vx_client_with _NET_WM_NAME '"Vexmora VPN"' UTF8_STRING >/dev/null; }
vx_wait_until "$VX_WAIT" "the message box" box_shown
grep -q 'is not an IPv4 or IPv6 address or a host name' "$VX_APP_ERR" ||
  vx_fail "standard error does not give the reason: $(cat "$VX_APP_ERR")"
box=$(vx_client_with _NET_WM_NAME '"Vexmora VPN"' UTF8_STRING)
vx_app_exited && vx_fail "the program ended while its message box was up"
timeout "$VX_WAIT" xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
xdotool key Return
vx_wait_app_exit "$VX_WAIT"
[ "$VX_APP_STATUS" = 1 ] || vx_fail "exit status $VX_APP_STATUS after the message box, expected 1"
grep -qx 'host=not a host!' "$settings_file" || vx_fail "closing the box changed the settings file"
compgen -G "$settings_file.unreadable-*" >/dev/null && vx_fail "closing the box moved the settings file aside"

vx_step "A settings file that cannot be read: \"Set up again\" moves it aside, the window asks for the server"
printf 'host=192.0.2.1\npassword=a\000b\n' >"$settings_file"
cp "$settings_file" "$VX_DIR/unreadable.conf"
start_without_settings
vx_wait_until "$VX_WAIT" "the message box" box_shown
grep -q 'is not UTF-8 text' "$VX_APP_ERR" || vx_fail "standard error does not give the reason: $(cat "$VX_APP_ERR")"
box=$(vx_client_with _NET_WM_NAME '"Vexmora VPN"' UTF8_STRING)
timeout "$VX_WAIT" xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
xdotool key alt+s
set_aside() { compgen -G "$settings_file.unreadable-*" >/dev/null; }
vx_wait_until "$VX_WAIT" "the settings file moved aside" set_aside
aside=$(compgen -G "$settings_file.unreadable-*")
[[ $aside =~ \.unreadable-[0-9]{8}-[0-9]{6}$ ]] || vx_fail "moved aside under an unexpected name: $aside"
cmp -s "$aside" "$VX_DIR/unreadable.conf" || vx_fail "the file moved aside is not the file as it was"
vx_wait_log "[WARNING] The settings file $settings_file was moved aside as $aside; starting without it"
window=$(vx_wait_window)
vx_wait_log '[DEBUG] Signal handlers registered (SIGTERM, SIGINT, SIGHUP, SIGQUIT)'
[ ! -e "$settings_file" ] || vx_fail "a settings file is there before the server is set up again"
timeout "$VX_WAIT" xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
xdotool type --delay 2 -- "$link"
xdotool key Return
vx_wait_until "$VX_WAIT" "the settings file and ss-config.json" saved
grep -qx 'host=127.0.0.1' "$settings_file" || vx_fail "the settings file lacks the host: $(cat "$settings_file")"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
[ "$VX_APP_STATUS" = 0 ] || vx_fail "exit status $VX_APP_STATUS after setting up again"
vx_step "First run set up with a link; an unusable file shown and refused; an unreadable one set aside on request"
