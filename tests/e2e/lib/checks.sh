# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# Checks of the end-to-end tests, for tests/e2e/lib.sh (scripts/run, the benchmarks and the Wine
# tests check the same way): a log line present, every ss-local gone, the desktop proxy settings,
# the program connected, and its clean end. Each fails the run with vx_fail.

vx_require_log() {
  grep -qxF -- "$1" "$VX_APP_LOG" || vx_fail "the log lacks the line \"$1\""
}

_vx_no_tunnels() {
  local pid
  for pid in $(vx_tunnel_pids); do
    vx_tunnel_gone "$pid" || return 1
  done
  [ -z "$(vx_live_tunnels)" ]
}

# vx_require_no_tunnel: every ss-local of this run is gone (short grace for the kernel to finish).
vx_require_no_tunnel() {
  vx_wait_until "$VX_WAIT" "every ss-local to be gone (started: $(vx_tunnel_pids | tr '\n' ' '))" _vx_no_tunnels
}

vx_require_proxy() {
  local expected=$1 actual
  actual=$(vx_proxy_settings)
  [ "$actual" = "$expected" ] || vx_fail "GNOME proxy settings read back '$actual', expected '$expected'"
}

VX_PROXY_ON="'manual'|'127.0.0.1'|$VX_SOCKS_PORT"
VX_PROXY_OFF="'none'|''|0"

# vx_require_connected: the log says connected, the desktop proxy points at the tunnel, the tunnel
# process is the program's live child, and (with a page server) a page comes back through it.
vx_require_connected() {
  vx_wait_log "$VX_CONNECTED_LINE"
  vx_require_proxy "$VX_PROXY_ON"
  local pid parent
  pid=$(vx_last_tunnel_pid)
  [ -n "$pid" ] || vx_fail "no ss-local PID in the log"
  vx_alive "$pid" || vx_fail "ss-local (PID $pid) is not running although connected"
  parent=$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$pid/stat")
  [ "$parent" = "$VX_APP_PID" ] || vx_fail "ss-local (PID $pid) is not the program's child (parent $parent)"
  if [ -n "$VX_PAGE_URL" ]; then
    vx_fetch_through_tunnel >/dev/null
  fi
}

# vx_require_clean_end [STATUS]: after the program's end: exit status STATUS (default 0), proxy off
# and verified, every ss-local stopped by the program.
vx_require_clean_end() {
  local expected=${1:-0}
  [ "$VX_APP_STATUS" = "$expected" ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected $expected"
  vx_require_proxy "$VX_PROXY_OFF"
  vx_require_log "$VX_DISABLED_LINE"
  local pid
  for pid in $(vx_tunnel_pids); do
    # Stopped by the program itself, not only by the kernel's parent-death signal.
    grep -qxF -- "[DEBUG] Terminating ss-local (PID=$pid)..." "$VX_APP_LOG" ||
      vx_fail "the program never stopped its ss-local (PID $pid)"
  done
  vx_require_no_tunnel
}
