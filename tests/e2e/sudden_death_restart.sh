#!/usr/bin/env bash
# A copy killed with SIGKILL right after it switched the proxy on, and a new copy started at once,
# while the killed copy's guard has had no CPU time (a busy machine: it is stopped from the moment
# the program names it). That guard took its lock before the program went on, so the new copy waits
# for it: the old guard puts the killed copy's proxy setting back first, and the new copy's own
# switch, made after that, stays as it is.
#
# Usage: sudden_death_restart.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}

WAITING_LINE='[DEBUG] Waiting for the guard of the last run to finish its repair...'
RECOVERY_LINE='[WARNING] The last run ended with the system proxy still pointing at 127.0.0.1:1080; put back the proxy setting from before it'
MARKER="$HOME/.vexmora-vpn/system-proxy.marker"
GUARD_LOCK="$HOME/.vexmora-vpn/guard.lock"
old_guard=''

# The stopped guard is no child of ours: on a failure it must run on to its end, not stay stopped.
resume_old_guard() {
  local status=$?
  [ -z "$old_guard" ] || kill -CONT "$old_guard" 2>/dev/null || true
  return "$status"
}

guard_named() { [ -n "$(vx_guard_pid 2>/dev/null)" ]; }

# stop_guard_once_named: stops the guard the moment the log names it (a look every 5 ms, without
# a new process for each look but the pause): the program has gone on by then, so it must hold its
# lock already. A slower look would let a guard that takes its lock late have taken it by then.
stop_guard_once_named() {
  local deadline=$((SECONDS + 60)) line
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -e "$VX_APP_LOG" ]; then
      while IFS= read -r line; do
        if [[ $line =~ ^\[DEBUG\]\ Guard\ against\ sudden\ death\ started\ \(PID\ ([0-9]+)\)$ ]]; then
          old_guard=${BASH_REMATCH[1]}
          kill -STOP "$old_guard"
          return 0
        fi
      done <"$VX_APP_LOG"
    fi
    sleep 0.005
  done
  vx_fail "the program named no guard within 60 s"
}

# guard_lock_held: some process holds guard.lock (flock cannot have it at once).
guard_lock_held() {
  local status=0
  flock --nonblock --conflict-exit-code 99 "$GUARD_LOCK" true || status=$?
  [ "$status" = 99 ]
}

window_gone() { [ -z "$(vx_find_window)" ]; }

vx_e2e_begin "sudden-death-restart"
trap 'resume_old_guard; vx_cleanup' EXIT
vx_start_page_server

vx_start_app "$binary"
stop_guard_once_named
vx_note "its guard (PID $old_guard) is stopped from here on, as on a machine too busy to run it"
guard_lock_held || vx_fail "the program went on before its guard held $GUARD_LOCK"
window=$(vx_wait_window)
vx_step "Connecting with the button"
vx_click_button "$window"
vx_require_connected
[ -e "$MARKER" ] || vx_fail "no marker while connected"

first=$VX_APP_PID
vx_step "SIGKILL to the program (PID $first), and a new copy at once"
kill -KILL "$first"
vx_wait_app_exit "$VX_WAIT"
vx_require_no_tunnel
vx_wait_until "$VX_WAIT" "the killed copy's window to go" window_gone
mv "$VX_APP_LOG" "$VX_DIR/killed.log"
mv "$VX_APP_ERR" "$VX_DIR/killed.err"
vx_start_app "$binary"
vx_wait_until "$VX_WAIT" "the new copy's log" test -e "$VX_APP_LOG"
vx_wait_log "$WAITING_LINE" 1 60
# Until the old guard has run, the new copy touches nothing.
vx_require_proxy "$VX_PROXY_ON"
[ -e "$MARKER" ] || vx_fail "the marker went while the old guard could not run"
! guard_named || vx_fail "the new copy started its guard while the old one still held the lock"

vx_step "The old guard runs again"
kill -CONT "$old_guard"
vx_wait_until "$VX_WAIT" "the new copy to start its guard" guard_named
# The old guard let go of the lock only at its end, after its repair.
grep -qxF "[WARNING] Vexmora VPN (PID $first) ended without cleaning up: its guard puts the proxy setting back" \
  "$VX_DIR/killed.log" || vx_fail "the old guard has not repaired by the time the new copy goes on"
vx_wait_until "$VX_WAIT" "the old guard (PID $old_guard) to end" vx_gone "$old_guard"
old_guard=''
vx_require_proxy "$VX_PROXY_OFF"
[ ! -e "$MARKER" ] || vx_fail "the marker is still there after the old guard's repair"
[ "$(vx_log_count "$RECOVERY_LINE")" = 0 ] || vx_fail "the new copy repaired as well"

window=$(vx_wait_window)
vx_step "Connecting the new copy"
vx_click_button "$window"
vx_require_connected
[ -e "$MARKER" ] || vx_fail "no marker while the new copy is connected"

vx_step "SIGTERM to the new copy"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
vx_require_guard_idle
vx_step "The old guard repaired before the new copy went on, and left the new copy's switch alone"
