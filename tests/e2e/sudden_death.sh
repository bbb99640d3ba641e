#!/usr/bin/env bash
# The ends that skip every handler of the program, while it is connected on KDE Plasma (GNOME's keys
# and kioslaverc both switched): the user's own proxy set-up comes back (the time it took is noted, a
# measure, not a bound: a busy machine takes longer), read back with
# gsettings and kreadconfig5, without a new start, and no ss-local is left. The guard against sudden
# death repairs after a kill; a fatal end on the GUI thread switches off by itself first.
#
# Usage: sudden_death.sh WAY   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
#   sigkill       SIGKILL to the program
#   sigabrt       SIGABRT to the program (abort() skips every handler)
#   front-throws  an exception on the HTTP front's thread, set off by a client of the front
#   gui-throws    an exception on the GUI thread, set off by a later launch's request
#   gui-fatal     a Qt fatal error on the GUI thread, the same way
set -euo pipefail
way=${1:?usage: sudden_death.sh sigkill|sigabrt|front-throws|gui-throws|gui-fatal}
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

REPAIR_DEADLINE_MS=$((VX_WAIT * 1000))
KDE_KEYS=(ProxyType socksProxy httpProxy httpsProxy ftpProxy ReversedException NoProxyFor)
GUARD_REPAIR_LINE_END='ended without cleaning up: its guard puts the proxy setting back'
RECOVERY_LINE='[WARNING] The last run ended with the system proxy still pointing at 127.0.0.1:1080; put back the proxy setting from before it'
FATAL_CLEANUP_LINE='[WARNING] The program is ending on a fatal error, cleaning up...'

# proxy_state: everything of the user's proxy set-up that the program switches, as the desktops read it.
proxy_state() {
  gsettings list-recursively org.gnome.system.proxy | sort
  local key
  for key in "${KDE_KEYS[@]}"; do
    printf 'kioslaverc %s=%s\n' "$key" \
      "$(kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key "$key" --default '(absent)')"
  done
}

kde_key() { kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key "$1" --default '(absent)'; }

now_ms() { date +%s%3N; }

vx_e2e_begin "sudden-death-$way"
vx_start_page_server
# Plasma: the program switches kioslaverc beside GNOME's keys.
export XDG_CURRENT_DESKTOP=KDE
vx_step "Giving the user a proxy set-up of their own"
gsettings set org.gnome.system.proxy mode auto
gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.example.org/proxy.pac'
gsettings set org.gnome.system.proxy.https host 'proxy.example.org'
kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType 2
kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpProxy 'http://proxy.example.org 3128'
kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key NoProxyFor '.example.org'
before="$VX_DIR/proxy-before.txt"
proxy_state >"$before"

case $way in
  front-throws | gui-throws | gui-fatal) export VEXMORA_VPN_TEST_FAULT=$way ;;
  sigkill | sigabrt) ;;
  *) vx_fail "unknown way: $way" ;;
esac
vx_start_app "$binary"
window=$(vx_wait_window)
vx_step "Connecting with the button"
vx_click_button "$window"
vx_wait_log "$VX_CONNECTED_LINE" 1 40
[ "$(kde_key ProxyType)" = 1 ] || vx_fail "kioslaverc's ProxyType reads '$(kde_key ProxyType)' while connected, expected 1"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || vx_fail "GNOME's mode is not 'manual' while connected"
[ "$(kde_key httpProxy)" = 'http://127.0.0.1 1081' ] || vx_fail "kioslaverc's httpProxy is not the HTTP front while connected"
[[ $(kde_key NoProxyFor) == .example.org,localhost,*,.local ]] ||
  vx_fail "kioslaverc's NoProxyFor reads '$(kde_key NoProxyFor)' while connected, not the user's entry and the local network"
guard=$(vx_guard_pid)
[ -n "$guard" ] || vx_fail "the log names no guard against sudden death"
program=$VX_APP_PID
vx_note "connected: program PID $program, its guard PID $guard, ss-local PID $(vx_last_tunnel_pid)"

later=''
started=$(now_ms)
case $way in
  sigkill | sigabrt)
    vx_step "${way^^} to the program"
    kill -s "${way^^}" "$program"
    ;;
  front-throws)
    vx_step "A client of the HTTP front sets off an exception on the front's thread"
    curl -sS --max-time 10 --noproxy '' --proxy "http://127.0.0.1:1081" "$VX_PAGE_URL" >/dev/null 2>&1 || true
    ;;
  gui-throws | gui-fatal)
    vx_step "A later launch's request sets off the fault on the GUI thread"
    timeout "$VX_WAIT" env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u VEXMORA_VPN_TEST_FAULT QT_QPA_PLATFORM=xcb \
      "$binary" >"$VX_DIR/again.log" 2>&1 </dev/null &
    later=$!
    ;;
esac

# restored: the user's own set-up is back, as gsettings and kreadconfig5 read it.
restored() { proxy_state | cmp -s "$before" -; }
until restored; do
  if [ $(($(now_ms) - started)) -gt "$REPAIR_DEADLINE_MS" ]; then
    proxy_state | diff -u "$before" - >&2 || true
    vx_fail "the proxy set-up is not back within $REPAIR_DEADLINE_MS ms of the end"
  fi
  sleep 0.05
done
vx_note "the user's proxy set-up was back after $(($(now_ms) - started)) ms"
vx_wait_app_exit "$VX_WAIT"
vx_require_no_tunnel
vx_wait_until "$VX_WAIT" "the guard (PID $guard) to end" vx_gone "$guard"
[ ! -e "$HOME/.vexmora-vpn/system-proxy.marker" ] || vx_fail "the marker is still there"
# No new start: the program's own run and its guard are all that wrote the log.
[ "$(grep -c '^\[DEBUG\] Guard against sudden death started' "$VX_APP_LOG")" = 1 ] || vx_fail "the program started again"

case $way in
  sigkill) expected_status=137 ;;
  *) expected_status=134 ;;  # abort()
esac
[ "$VX_APP_STATUS" = "$expected_status" ] ||
  vx_fail "the program's exit status is $VX_APP_STATUS, expected $expected_status"
case $way in
  sigkill | sigabrt | front-throws)
    vx_require_log "[WARNING] Vexmora VPN (PID $program) $GUARD_REPAIR_LINE_END"
    vx_require_log "$RECOVERY_LINE"
    ! grep -qxF -- "$FATAL_CLEANUP_LINE" "$VX_APP_LOG" || vx_fail "the program cleaned up itself"
    if [ "$way" = front-throws ]; then
      vx_require_log "[ERROR] The program is ending on an uncaught exception: a fault for the tests on the HTTP front's thread (another thread)"
    fi
    ;;
  gui-throws | gui-fatal)
    # On the GUI thread the program switches off itself; its guard has nothing left to do.
    vx_require_log "$FATAL_CLEANUP_LINE"
    vx_require_log "$VX_DISABLED_LINE"
    vx_require_log "[DEBUG] VPN disconnected, proxy reset"
    ! grep -q 'ended without cleaning up' "$VX_APP_LOG" || vx_fail "the guard acted although the program cleaned up"
    if [ "$way" = gui-fatal ]; then
      grep -qF 'a fault for the tests on the GUI thread' "$VX_APP_ERR" || vx_fail "Qt's fatal message is not on standard error"
    else
      vx_require_log "[ERROR] The program is ending on an uncaught exception: a fault for the tests on the GUI thread (GUI thread)"
    fi
    wait "$later" || true
    ;;
esac
vx_step "Exit status $VX_APP_STATUS; the proxy set-up as before; no ss-local, no guard left"
