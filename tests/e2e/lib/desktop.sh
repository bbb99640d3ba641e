# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# Shared pieces of the end-to-end tests and of scripts/run and scripts/screenshots: a private X
# desktop (Xvfb, openbox, trayer), a loopback tunnel server, the program itself, its window, button
# and tray icon, waits that poll for a condition, and a cleanup that stops everything started here.
#
# Source it from bash with `set -euo pipefail`, call vx_init once, then `trap vx_cleanup EXIT`.
# Everything runs against the settings store of the current environment: callers make sure it is an
# isolated one (vx_require_isolated_settings).

VX_TITLE='Vexmora VPN v1.0.0'
VX_APP_CLASS='^vexmora-vpn$'
VX_TUNNEL_PORT=17943
VX_SOCKS_PORT=1080
VX_METHOD=chacha20-ietf-poly1305
VX_CONNECTED_LINE='[DEBUG] Connected successfully'
VX_DISABLED_LINE='[DEBUG] ✅ Linux proxy disabled successfully (verified)'

VX_DIR=''             # scratch directory of this run
VX_OWN_DIR=0          # 1 when vx_init created VX_DIR and cleanup removes it
VX_PIDS=()            # helpers started with vx_spawn, in start order
VX_NAMES=()
VX_LAST_PID=''
VX_XVFB_PID=''
VX_DISPLAY_LOCK=''    # descriptor of the lock on this run's display number
VX_APP_PID=''         # the program while it runs (cleared once its exit status is collected)
VX_APP_LOG=''         # its standard output (the log lines)
VX_APP_ERR=''         # its standard error
VX_APP_STATUS=''
VX_PAGE_URL=''        # a page served on loopback, fetched through the tunnel
VX_PAGE_TOKEN=''
VX_CLEANED=0

vx_step() { printf '==> %s\n' "$*"; }
vx_note() { printf '    %s\n' "$*"; }
vx_fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# vx_init [DIR]: the scratch directory (created when not given).
vx_init() {
  if [ $# -gt 0 ]; then
    VX_DIR=$1
    mkdir -p "$VX_DIR"
  else
    VX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vexmora-e2e.XXXXXX")
    VX_OWN_DIR=1
  fi
  VX_APP_LOG="$VX_DIR/app.log"
  VX_APP_ERR="$VX_DIR/app.err"
  # Artifacts of an earlier run must not pass for this run's.
  [ -z "${VEXMORA_E2E_ARTIFACTS:-}" ] || rm -rf "$VEXMORA_E2E_ARTIFACTS"
}

# vx_build_program ROOT: configures (quietly) and builds the program in ROOT/build; sets VX_BINARY.
# An existing build tree keeps its options; a new one, or one without the Windows cross compiler the
# test suite needs, is configured without the tests.
VX_BINARY=''
vx_build_program() {
  local root=$1 build="$1/build"
  mkdir -p "$build"
  local configure=(cmake -S "$root" -B "$build")
  if [ ! -f "$build/CMakeCache.txt" ] || ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    configure+=(-DVEXMORA_BUILD_TESTS=OFF)
  fi
  vx_step "Configuring ($build)"
  "${configure[@]}" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    vx_fail "configuring failed"
  }
  vx_step "Building vexmora-vpn"
  cmake --build "$build" -j2 --target vexmora-vpn || vx_fail "building failed"
  VX_BINARY="$build/src/vexmora-vpn"
}

# The program and gsettings below must write to a throw-away settings store, never a desktop's.
vx_require_isolated_settings() {
  [ "${GSETTINGS_BACKEND:-}" = keyfile ] || vx_fail "GSETTINGS_BACKEND is not 'keyfile': refusing to touch a real settings store"
  case "${XDG_CONFIG_HOME:-}" in
    /*) ;;
    *) vx_fail "XDG_CONFIG_HOME is not set to an isolated directory" ;;
  esac
  local real_home
  real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  [ "$HOME" != "$real_home" ] || vx_fail "HOME is the real home directory: refusing to run"
}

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
      "$@" >/dev/null && return 0
      vx_fail "the program ended while waiting for $what"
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

# vx_stop PID NAME: SIGTERM, a bounded wait, then SIGKILL; reaps it when it is our child.
vx_stop() {
  local pid=$1 name=$2 i
  if vx_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      vx_gone "$pid" && break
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

# vx_require_free_ports PORT...: a short grace period for a previous run to let go, then a clear failure.
vx_require_free_ports() {
  local deadline=$((SECONDS + 10)) port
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

vx_wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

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
    vx_wait_until 30 "Xvfb to report its display" _vx_x_server_settled "$xvfb"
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

vx_start_desktop() {
  vx_start_x_server

  vx_step "Starting the window manager (openbox)"
  vx_spawn openbox "$VX_DIR/openbox.log" openbox --sm-disable
  vx_wait_until 30 "openbox to manage the display" vx_while_alive "$VX_LAST_PID" openbox "$VX_DIR/openbox.log" vx_wm_ready

  vx_step "Starting the tray host (trayer)"
  vx_spawn trayer "$VX_DIR/trayer.log" trayer --edge top --align right --widthtype request --height 32 \
    --SetDockType true --transparent false --monitor primary
  vx_wait_until 30 "trayer's panel" vx_while_alive "$VX_LAST_PID" trayer "$VX_DIR/trayer.log" vx_tray_host_ready
}

# ---------------------------------------------------------------------------------------------
# The loopback tunnel server and a page to fetch through the tunnel

vx_json_string() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  printf '"%s"' "$text"
}

# vx_start_tunnel_server PASSWORD: ss-server on 127.0.0.1:17943. The password goes through a private
# file, never the command line or the output.
vx_start_tunnel_server() {
  local password=$1
  vx_step "Starting the tunnel server (ss-server on 127.0.0.1:$VX_TUNNEL_PORT)"
  local config="$VX_DIR/ss-server.json"
  (
    umask 077
    printf '{"server": "127.0.0.1", "server_port": %s, "password": %s, "method": "%s", "timeout": 60}\n' \
      "$VX_TUNNEL_PORT" "$(vx_json_string "$password")" "$VX_METHOD" >"$config"
  )
  vx_spawn ss-server "$VX_DIR/ss-server.log" ss-server -c "$config"
  vx_wait_until 30 "ss-server to listen on port $VX_TUNNEL_PORT" \
    vx_while_alive "$VX_LAST_PID" ss-server "$VX_DIR/ss-server.log" vx_port_listening "$VX_TUNNEL_PORT"
}

vx_page_server_port() {
  grep -o 'Serving HTTP on 127\.0\.0\.1 port [0-9]*' "$VX_DIR/http.log" 2>/dev/null | grep -o '[0-9]*$'
}

# vx_start_page_server: a tiny page on a free loopback port (the kernel picks it).
vx_start_page_server() {
  mkdir -p "$VX_DIR/page"
  VX_PAGE_TOKEN="vexmora-page-$RANDOM$RANDOM"
  printf '<html><body>Hello through the tunnel: %s</body></html>\n' "$VX_PAGE_TOKEN" >"$VX_DIR/page/index.html"
  vx_spawn http.server "$VX_DIR/http.log" python3 -u -m http.server --bind 127.0.0.1 --directory "$VX_DIR/page" 0
  vx_wait_until 30 "the page server to report its port" \
    vx_while_alive "$VX_LAST_PID" http.server "$VX_DIR/http.log" vx_page_server_port
  VX_PAGE_URL="http://127.0.0.1:$(vx_page_server_port)/index.html"
}

# vx_fetch_through_tunnel: prints the page fetched through the program's SOCKS5 port; fails when the
# page does not come back whole.
vx_fetch_through_tunnel() {
  local body
  body=$(curl -sS --max-time 20 --noproxy '' --socks5-hostname "127.0.0.1:$VX_SOCKS_PORT" "$VX_PAGE_URL") ||
    vx_fail "fetching $VX_PAGE_URL through the tunnel failed"
  [[ $body == *"$VX_PAGE_TOKEN"* ]] || vx_fail "the page fetched through the tunnel is not the one served: $body"
  printf '%s\n' "$body"
}

# ---------------------------------------------------------------------------------------------
# The program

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
  vx_wait_until 10 "the log's reader to end" vx_gone "$VX_READER_PID"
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

# vx_wait_log LINE [COUNT] [SECONDS]: waits until LINE appears (COUNT times) in the log.
vx_wait_log() {
  vx_wait_until "${3:-30}" "the log line \"$1\"" _vx_log_has_at_least "$1" "${2:-1}"
}

vx_require_log() {
  grep -qxF -- "$1" "$VX_APP_LOG" || vx_fail "the log lacks the line \"$1\""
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

_vx_no_tunnels() {
  local pid
  for pid in $(vx_tunnel_pids); do
    vx_tunnel_gone "$pid" || return 1
  done
  [ -z "$(vx_live_tunnels)" ]
}

# vx_require_no_tunnel: every ss-local of this run is gone (short grace for the kernel to finish).
vx_require_no_tunnel() {
  vx_wait_until 10 "every ss-local to be gone (started: $(vx_tunnel_pids | tr '\n' ' '))" _vx_no_tunnels
}

# vx_proxy_settings: "mode|host|port" as gsettings reads them back from this run's store.
vx_proxy_settings() {
  printf '%s|%s|%s\n' "$(gsettings get org.gnome.system.proxy mode)" \
    "$(gsettings get org.gnome.system.proxy.socks host)" "$(gsettings get org.gnome.system.proxy.socks port)"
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

# ---------------------------------------------------------------------------------------------
# Windows, the button, the tray icon

vx_find_window() { vx_client_with _NET_WM_NAME "\"$VX_TITLE\"" UTF8_STRING; }

# vx_wait_window: prints the program's window id once it is mapped.
vx_wait_window() {
  vx_wait_until 30 "the program's window" _vx_window_shown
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
  vx_wait_until 20 "the front window" _vx_front_shown
  VX_FRONT_WINDOW=$(_vx_front_window)
  timeout 10 xdotool windowactivate --sync "$VX_FRONT_WINDOW" >/dev/null 2>&1 || true
  vx_wait_until 20 "the front window to be active" vx_active_is "$VX_FRONT_WINDOW"
}

# vx_window_size WIN: "W H".
vx_window_size() {
  xwininfo -id "$1" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w, h }'
}

# vx_button_box WIN: "X Y W H" of the big button in window coordinates, found in a capture of the
# window: it is the one large bright area on the dark background (text strokes vanish on erosion).
vx_button_box() {
  local shot="$VX_DIR/button-probe.png"
  import -window "$1" "$shot" 2>/dev/null || return 1
  vx_button_box_in "$shot"
}

# vx_button_box_in IMAGE: the same, in a capture of the window.
vx_button_box_in() {
  local box
  box=$(convert "$1" -colorspace Gray -threshold 25% -morphology Erode Square:4 -format '%@' info: 2>/dev/null) || return 1
  [[ $box =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || return 1
  local w=$((BASH_REMATCH[1] + 8)) h=$((BASH_REMATCH[2] + 8)) x=$((BASH_REMATCH[3] - 4)) y=$((BASH_REMATCH[4] - 4))
  [ "$w" -ge 100 ] && [ "$h" -ge 30 ] || return 1
  printf '%s %s %s %s\n' "$x" "$y" "$w" "$h"
}
_vx_button_found() { vx_button_box "$1" >/dev/null; }

vx_wait_button() {
  vx_wait_until 30 "the button to be drawn" _vx_button_found "$1"
  vx_button_box "$1"
}

# vx_click_button WIN: activates the window and clicks the middle of its button, then moves the
# pointer away so that the button shows its normal (not hovered) colours.
vx_click_button() {
  local win=$1 x y w h
  read -r x y w h < <(vx_wait_button "$win")
  timeout 10 xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  vx_note "clicking the button at ($((x + w / 2)),$((y + h / 2))) of window $win"
  xdotool mousemove --window "$win" $((x + w / 2)) $((y + h / 2)) click 1
  xdotool mousemove 0 0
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
  vx_wait_until 30 "the tray icon to be embedded in trayer" _vx_tray_icon_embedded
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
  vx_wait_until 20 "a part of the tray icon that nothing covers" _vx_tray_point_free "$icon"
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

# vx_require_pixel IMAGE X Y "#rrggbb" WHAT: the pixel is that colour (within 12 per channel).
vx_require_pixel() {
  local rgb
  rgb=$(vx_pixel "$1" "$2" "$3")
  vx_color_near "$rgb" "$4" 12 || vx_fail "$5: pixel ($2,$3) of $1 is rgb($rgb), expected $4"
  vx_note "$5: pixel ($2,$3) is rgb($rgb) ~ $4"
}

# vx_share_of_color IMAGE "#rrggbb": the fraction (0..1) of the image's pixels close to that colour.
vx_share_of_color() {
  convert "$1" -alpha off -fuzz 6% -fill black +opaque "$2" -fill white -opaque "$2" -colorspace Gray -format '%[fx:mean]' info:
}

# ---------------------------------------------------------------------------------------------
# Cleanup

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

vx_show_diagnostics() {
  vx_show_desktop_state
  local file
  for file in "$VX_APP_LOG" "$VX_APP_ERR"; do
    [ -s "$file" ] || continue
    printf -- '--- %s ---\n' "$(basename "$file")" >&2
    tail -n 60 "$file" >&2
  done
}

# vx_e2e_begin NAME: the common start of an end-to-end test: the isolated settings store checked, a
# work folder of its own, clean-up on every exit, the tunnel ports free, a private desktop and the
# loopback ss-server with this run's password.
vx_e2e_begin() {
  vx_require_isolated_settings
  vx_init "$HOME/e2e-$1"
  trap vx_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  vx_require_free_ports "$VX_SOCKS_PORT" "$VX_TUNNEL_PORT"
  vx_start_desktop
  vx_start_tunnel_server "$VEXMORA_VPN_PASSWORD"
}

# vx_cleanup: stops the program, every ss-local it left, and every helper (last started first).
vx_cleanup() {
  local status=$?
  [ "$VX_CLEANED" = 0 ] || return 0
  VX_CLEANED=1
  set +e
  [ "$status" = 0 ] || vx_show_diagnostics
  if [ -n "$VX_APP_PID" ]; then
    vx_stop "$VX_APP_PID" vexmora-vpn
    VX_APP_PID=''
  fi
  local pid i
  if [ -n "$VX_APP_LOG" ]; then
    for pid in $(vx_tunnel_pids) $(vx_live_tunnels); do
      if vx_alive "$pid" && vx_is_our_tunnel "$pid"; then
        kill -TERM "$pid" 2>/dev/null
      fi
    done
  fi
  for ((i = ${#VX_PIDS[@]} - 1; i >= 0; i--)); do
    vx_stop "${VX_PIDS[i]}" "${VX_NAMES[i]}"
  done
  for ((i = 0; i < ${#VX_PIDS[@]}; i++)); do
    vx_gone "${VX_PIDS[i]}" || printf 'warning: %s (PID %s) is still running\n' "${VX_NAMES[i]}" "${VX_PIDS[i]}" >&2
  done
  VX_PIDS=()
  VX_NAMES=()
  # Logs and pictures of the run, kept where the caller asks (e.g. the build tree).
  if [ -n "${VEXMORA_E2E_ARTIFACTS:-}" ] && [ -n "$VX_DIR" ]; then
    mkdir -p "$VEXMORA_E2E_ARTIFACTS"
    find "$VX_DIR" -maxdepth 1 -type f \( -name '*.log' -o -name '*.err' -o -name '*.png' \) \
      ! -name '*-probe.png' -exec cp -f {} "$VEXMORA_E2E_ARTIFACTS/" \;
  fi
  if [ "$VX_OWN_DIR" = 1 ] && [ -n "$VX_DIR" ]; then
    rm -rf "$VX_DIR"
  fi
  return "$status"
}
