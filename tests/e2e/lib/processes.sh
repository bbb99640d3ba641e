# shellcheck shell=bash
# Processes and ports, for the other pieces of tests/e2e/lib.sh: the state of a process, waits that
# poll for a condition, helpers started in the background and stopped again, and which TCP ports
# have a listener.

# ---------------------------------------------------------------------------------------------
# Processes

# vx_proc_state PID: the state letter from /proc/PID/stat; fails when there is no such process.
vx_proc_state() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  printf '%s\n' "${stat%% *}"
}

# vx_gone PID: true when the process no longer runs (no /proc entry, or a zombie nobody reaped).
vx_gone() {
  local state
  state=$(vx_proc_state "$1") || return 0
  [ "$state" = Z ] || [ "$state" = X ]
}

vx_alive() { ! vx_gone "$1"; }

# vx_wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds. It gives up only when a
# check that began after SECONDS had passed fails too: on a loaded machine one check can take
# seconds, and a failed check that began before the deadline only saw the world as it was then.
# While the program runs, its unexpected end is reported at once instead of waiting on. A wait
# that took long is noted, so that a slow machine shows in the output before it fails a test.
vx_wait_until() {
  local timeout=$1 what=$2
  shift 2
  local start=$SECONDS deadline=$((SECONDS + timeout)) began
  while :; do
    began=$SECONDS
    if "$@" >/dev/null; then
      [ $((SECONDS - start)) -lt 10 ] || vx_note "(waited $((SECONDS - start)) s for $what)"
      return 0
    fi
    if [ -n "$VX_APP_PID" ] && vx_gone "$VX_APP_PID"; then
      # What the program's end sets off (its launcher writing the status, a file's last write) may
      # land a moment after the end itself: a few more checks before calling it a failure.
      local grace=$((SECONDS + 3))
      until "$@" >/dev/null; do
        [ "$SECONDS" -lt "$grace" ] || vx_fail "the program ended while waiting for $what"
        sleep 0.1
      done
      return 0
    fi
    [ "$began" -lt "$deadline" ] || vx_fail "timed out after $((SECONDS - start)) s waiting for $what"
    sleep 0.1
  done
}

# vx_spawn NAME LOGFILE COMMAND...: starts a helper in the background, remembered for cleanup.
# It gets SIGTERM should this shell die without cleaning up.
vx_spawn() {
  local name=$1 log=$2
  shift 2
  setpriv --pdeathsig TERM -- "$@" >"$log" 2>&1 </dev/null &
  VX_LAST_PID=$!
  VX_PIDS+=("$VX_LAST_PID")
  VX_NAMES+=("$name")
}

# vx_while_alive PID NAME LOG COMMAND...: COMMAND's result, for waits on a helper; fails at once,
# showing the end of its log, when the helper has ended.
vx_while_alive() {
  local pid=$1 name=$2 log=$3
  shift 3
  if vx_gone "$pid"; then
    local x_server=''
    [ -z "$VX_XVFB_PID" ] || x_server="; Xvfb on ${DISPLAY:-?} is $(vx_alive "$VX_XVFB_PID" && echo running || echo gone)"
    vx_fail "$name ended: $(tail -n 20 "$log" 2>/dev/null)$x_server"
  fi
  "$@"
}

# vx_stop_helper NAME: stops the helper of that name started with vx_spawn (the last one).
vx_stop_helper() {
  local i
  for ((i = ${#VX_PIDS[@]} - 1; i >= 0; i--)); do
    if [ "${VX_NAMES[i]}" = "$1" ]; then
      vx_stop "${VX_PIDS[i]}" "$1"
      return 0
    fi
  done
  vx_fail "no helper named $1 was started"
}

# vx_stop PID NAME: SIGTERM, a wait of up to $VX_WAIT seconds, then SIGKILL; reaps it when it is our child.
vx_stop() {
  local pid=$1 name=$2
  if vx_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + VX_WAIT))
    until vx_gone "$pid" || [ "$SECONDS" -ge "$deadline" ]; do
      sleep 0.05
    done
    if vx_alive "$pid"; then
      printf 'warning: %s (PID %s) ignored SIGTERM, killing it\n' "$name" "$pid" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

# ---------------------------------------------------------------------------------------------
# Ports

# vx_port_listening PORT: some socket listens on TCP PORT (any address, IPv4 or IPv6).
vx_port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { found = 1 }
                       END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

vx_ports_free() {
  local port
  for port in "$@"; do
    vx_port_listening "$port" && return 1
  done
  return 0
}

# vx_require_free_ports PORT...: a grace period for a previous run to let go, then a clear failure.
vx_require_free_ports() {
  local deadline=$((SECONDS + VX_WAIT)) port
  until vx_ports_free "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      for port in "$@"; do
        vx_port_listening "$port" && printf 'FAIL: TCP port %s on this machine is already in use by another program; stop it and run again.\n' "$port" >&2
      done
      exit 1
    fi
    sleep 0.2
  done
}
