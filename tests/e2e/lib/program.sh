# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# The program under test, for tests/e2e/lib.sh: starting it on the private display (its output
# straight to a file or through a pipe), waiting for its end, its log lines, the ss-local processes
# it started as the log names them, and the desktop proxy settings it leaves.

# vx_start_app BINARY [ARGUMENT...]: the program on the private display, its log lines in
# $VX_APP_LOG. With a page server running, its traffic check asks that page through the tunnel.
vx_start_app() {
  local binary=$1
  shift
  [ -x "$binary" ] || vx_fail "the program $binary is missing or not executable"
  vx_step "Starting Vexmora VPN $*"
  setpriv --pdeathsig TERM -- env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
    VEXMORA_VPN_CHECK_URL="${VX_PAGE_URL:-${VEXMORA_VPN_CHECK_URL:-}}" \
    "$binary" "$@" >"$VX_APP_LOG" 2>"$VX_APP_ERR" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
}

# vx_start_app_through_reader BINARY: the same, but its standard output goes through a pipe to a
# reader (cat) that writes $VX_APP_LOG, as in `vexmora-vpn | tee log`; vx_stop_log_reader ends it.
VX_READER_PID=''
vx_start_app_through_reader() {
  local binary=$1
  [ -x "$binary" ] || vx_fail "the program $binary is missing or not executable"
  vx_step "Starting Vexmora VPN, its log read through a pipe"
  mkfifo "$VX_DIR/log.fifo"
  vx_spawn log-reader /dev/null sh -c 'exec cat <"$1" >"$2"' log-reader "$VX_DIR/log.fifo" "$VX_APP_LOG"
  VX_READER_PID=$VX_LAST_PID
  setpriv --pdeathsig TERM -- env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
    "$binary" >"$VX_DIR/log.fifo" 2>"$VX_APP_ERR" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
}

# vx_stop_log_reader: the log's reader dies of SIGHUP, as it does when its terminal closes.
vx_stop_log_reader() {
  kill -HUP "$VX_READER_PID"
  vx_wait_until "$VX_WAIT" "the log's reader to end" vx_gone "$VX_READER_PID"
}

# vx_app_exited: the program has ended (a zombie waiting for us counts).
vx_app_exited() { vx_gone "$VX_APP_PID"; }

# vx_wait_app_exit SECONDS: waits for the program's end and sets VX_APP_STATUS.
vx_wait_app_exit() {
  local pid=$VX_APP_PID
  VX_APP_PID=''
  local deadline=$((SECONDS + $1))
  until vx_gone "$pid"; do
    [ "$SECONDS" -lt "$deadline" ] || {
      VX_APP_PID=$pid
      vx_fail "the program did not end within $1 s"
    }
    sleep 0.1
  done
  VX_APP_STATUS=0
  wait "$pid" || VX_APP_STATUS=$?
}

# vx_log_count LINE: how many whole lines of the log are exactly LINE.
vx_log_count() { grep -cxF -- "$1" "$VX_APP_LOG" 2>/dev/null || true; }

_vx_log_has_at_least() { [ "$(vx_log_count "$1")" -ge "$2" ]; }

# vx_wait_log LINE [COUNT] [SECONDS]: waits until LINE appears (COUNT times) in the log (for up to
# $VX_WAIT seconds unless told).
vx_wait_log() {
  vx_wait_until "${3:-$VX_WAIT}" "the log line \"$1\"" _vx_log_has_at_least "$1" "${2:-1}"
}

# vx_tunnel_pids: every ss-local the program has started (from "[DEBUG] Process started, PID=N").
vx_tunnel_pids() { sed -n 's/^\[DEBUG\] Process started, PID=\([0-9][0-9]*\)$/\1/p' "$VX_APP_LOG" 2>/dev/null; }

vx_last_tunnel_pid() { vx_tunnel_pids | tail -n 1; }

vx_tunnel_started() { [ -n "$(vx_last_tunnel_pid)" ]; }

# vx_is_our_tunnel PID: the process is an ss-local that uses this run's configuration file.
vx_is_our_tunnel() {
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = ss-local ] &&
    tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -qF -- "$HOME/.vexmora-vpn/ss-config.json"
}

# vx_tunnel_gone PID: the ss-local that had this PID no longer runs. A busy machine hands out its
# PIDs again within minutes (32768 of them here), so the PID may belong to another process by now.
vx_tunnel_gone() { vx_gone "$1" || ! vx_is_our_tunnel "$1"; }

# vx_live_tunnels: live ss-local processes that use this run's configuration file.
vx_live_tunnels() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    vx_is_our_tunnel "$pid" && vx_alive "$pid" && printf '%s\n' "$pid"
  done
  return 0
}

# vx_proxy_settings: "mode|host|port" as gsettings reads them back from this run's store.
vx_proxy_settings() {
  printf '%s|%s|%s\n' "$(gsettings get org.gnome.system.proxy mode)" \
    "$(gsettings get org.gnome.system.proxy.socks host)" "$(gsettings get org.gnome.system.proxy.socks port)"
}

# vx_guard_pid: the program's guard against sudden death, as its log names it.
vx_guard_pid() { sed -n 's/^\[DEBUG\] Guard against sudden death started (PID \([0-9][0-9]*\))$/\1/p' "$VX_APP_LOG" | tail -n 1; }

# vx_require_guard_idle: after a clean end, the guard ended without doing anything.
vx_require_guard_idle() {
  local guard
  guard=$(vx_guard_pid)
  [ -n "$guard" ] || vx_fail "the log names no guard against sudden death"
  vx_wait_until "$VX_WAIT" "the guard (PID $guard) to end" vx_gone "$guard"
  ! grep -q 'ended without cleaning up' "$VX_APP_LOG" || vx_fail "the guard acted after a clean end: $(cat "$VX_APP_LOG")"
}
