# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# The run itself, for the other pieces of tests/e2e/lib.sh: what the program is called and where it
# listens, the state of this run (scratch directory, helpers started, the program and its log),
# messages and failure, building the program, the check that the settings store is a throw-away
# one, the common start of an end-to-end test, and the cleanup that stops everything started.

VX_TITLE='Vexmora VPN v1.0.0'
VX_APP_CLASS='^vexmora-vpn$'
VX_TUNNEL_PORT=17943
VX_SOCKS_PORT=1080
VX_METHOD=chacha20-ietf-poly1305
VX_CONNECTED_LINE='[DEBUG] Connected successfully'
VX_DISABLED_LINE='[DEBUG] ✅ Linux proxy disabled successfully (verified)'

# How long a wait for something to happen may take before the test fails, in seconds. A wait ends as
# soon as what it waits for has happened: this only decides when a test gives up. It is sized for a
# busy two-core machine (builds running beside the tests, a sanitized program several times slower),
# where a process start or end, a window on X, an answer on D-Bus or a round trip through the tunnel
# can take many times what it takes on an idle machine. Waits whose length is what a test is about
# (the program's own deadlines, or a window in which something must not happen) keep their numbers.
VX_WAIT=60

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
VX_TUNNEL_HOSTS=''      # a hosts file that ss-server alone reads, for names only the far side knows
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

# The program and gsettings below must write to a throw-away settings store, never a desktop's: dconf
# behind a session bus at $XDG_RUNTIME_DIR/bus, in a temporary folder.
vx_require_isolated_settings() {
  [ "${GSETTINGS_BACKEND:-}" = dconf ] || vx_fail "GSETTINGS_BACKEND is not 'dconf': refusing to touch a real settings store"
  local folder
  for folder in "${XDG_CONFIG_HOME:-}" "${XDG_RUNTIME_DIR:-}"; do
    case "$folder" in
      "${TMPDIR:-/tmp}"/*) ;;
      *) vx_fail "XDG_CONFIG_HOME and XDG_RUNTIME_DIR must be temporary folders (not '$folder')" ;;
    esac
  done
  case "${DBUS_SESSION_BUS_ADDRESS:-}" in
    "unix:path=$XDG_RUNTIME_DIR/bus"*) ;;
    *) vx_fail "the session bus is not the run's own: refusing to touch a real settings store" ;;
  esac
  local real_home
  real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  [ "$HOME" != "$real_home" ] || vx_fail "HOME is the real home directory: refusing to run"
}

# vx_start_settings_bus: a session bus of this run's own at $XDG_RUNTIME_DIR/bus (which must be set,
# to a temporary folder, before it starts), on which dconf-service starts with the first write; GNOME's
# settings go to dconf there. Stopped by the cleanup.
vx_start_settings_bus() {
  local socket="$XDG_RUNTIME_DIR/bus"
  vx_spawn dbus-daemon "$VX_DIR/dbus-daemon.log" dbus-daemon --session --nofork --nopidfile --address="unix:path=$socket"
  vx_wait_until "$VX_WAIT" "the session bus" test -S "$socket"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$socket" GSETTINGS_BACKEND=dconf
}

# ---------------------------------------------------------------------------------------------
# Diagnostics, the common start and the cleanup

vx_show_diagnostics() {
  vx_show_desktop_state
  local file
  for file in "$VX_APP_LOG" "$VX_APP_ERR"; do
    [ -s "$file" ] || continue
    printf -- '--- %s ---\n' "$(basename "$file")" >&2
    tail -n 60 "$file" >&2
  done
}

# vx_e2e_begin NAME [TRAY]: the common start of an end-to-end test: the isolated settings store
# checked, a work folder of its own, clean-up on every exit, the tunnel ports free, a private desktop
# (with the tray host TRAY, vx_start_desktop) and the loopback ss-server with this run's password.
vx_e2e_begin() {
  vx_require_isolated_settings
  vx_init "$HOME/e2e-$1"
  trap vx_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  vx_require_free_ports "$VX_SOCKS_PORT" "$VX_TUNNEL_PORT"
  vx_start_desktop "${2:-trayer}"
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
