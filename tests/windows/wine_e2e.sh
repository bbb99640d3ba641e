#!/usr/bin/env bash
# The Windows program as a user meets it, under Wine on a private X desktop (Xvfb, openbox,
# trayer): installed silently from the installer into a fresh Wine prefix, driven with real clicks,
# the per-user Internet Settings read back with Wine's reg tool, traffic sent through the SOCKS5
# port of the ss-local.exe stand-in it starts.
#
# Usage: wine_e2e.sh SCENARIO   (inside tests/support/isolated-run; the installer, the stand-in and
# security_probe.exe are named by VEXMORA_WINDOWS_INSTALLER, _STANDIN and _SECURITY_PROBE)
#   install      window and tray icon; Connect, Disconnect, Connect and closing the window; the
#                configuration file's access; the uninstaller
#   hard-kill    taskkill /F and SIGKILL of the Wine process take ss-local.exe along (job object);
#                the next start repairs the proxy setting left behind
#   failures     a stand-in that dies at once or never listens; deployment files refused at start
#   search       where ss-local.exe is looked for: never the working directory or a relative PATH entry
#   session-end  the session ends (wineboot --end-session): the tunnel goes down first
#
# Where Wine differs from Windows, the step says so.
set -euo pipefail
scenario=${1:?usage: wine_e2e.sh install|hard-kill|failures|search|session-end}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib.sh"
. "$here/wine_lib.sh"

CONNECTED_LINE='[DEBUG] Connected successfully'

vw_begin "$scenario"
vw_install
# The installation's first run meets the settings of a fresh Windows profile; the other scenarios
# meet a user with a proxy set-up of their own.
[ "$scenario" = install ] || vw_give_user_proxy_setup
before="$VX_DIR/settings-before.txt"
vw_settings_state "$before"

# connect WINDOW: a click on the button; the tunnel is up, the proxy set, a page comes through.
connect() {
  local count
  count=$(vx_log_count "$CONNECTED_LINE")
  vx_step "Connecting with the button"
  vx_click_button "$1"
  vx_wait_log "$CONNECTED_LINE" $((count + 1)) 40
  vx_wait_until 10 "ss-local.exe to run" _vw_running ss-local.exe
  vw_require_reg_value ProxyEnable "REG_DWORD 0x1"
  vw_require_reg_value ProxyServer "REG_SZ $VW_PROXY_SERVER"
  vx_fetch_through_tunnel >/dev/null
  vw_fetch_through_front
  vx_note "a page came back through 127.0.0.1:$VX_SOCKS_PORT and through the front on 127.0.0.1:$VW_FRONT_PORT"
}

# close_window WINDOW: the window manager's close (Alt+F4 under openbox); Wine turns it into WM_CLOSE.
close_window() {
  timeout 10 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4
}

# require_restored: nothing of the tunnel is left: the settings as before, no ss-local.exe.
require_restored() {
  vw_require_settings_as "$before"
  vw_require_no_tunnel
}

require_clean_exit() {
  vx_wait_app_exit 40
  [ "$VX_APP_STATUS" = 0 ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected 0"
  require_restored
}

scenario_install() {
  vw_put_standin "$VW_INSTALL_DIR"
  local entry
  entry=$(vw_unix_path "$VW_START_MENU_ENTRY")
  [ -f "$entry" ] || vx_fail "no Start-menu entry at $VW_START_MENU_ENTRY"
  timeout 30 wine reg query "$VW_UNINSTALL_KEY" /v DisplayName 2>/dev/null | tr -d '\r' | grep -q 'Vexmora VPN' ||
    vx_fail "the uninstaller is not registered under $VW_UNINSTALL_KEY"

  local report="$VX_DIR/standin-report.txt"
  vw_start_app VEXMORA_STANDIN_REPORT="$(winepath_w "$report")"
  local window
  window=$(vx_wait_window)
  vx_note "window $window: \"$(xdotool getwindowname "$window")\", class $(xprop -id "$window" WM_CLASS | cut -d= -f2)"
  vx_wait_log "[DEBUG] Signal handlers registered (SIGTERM, SIGINT)"
  vw_wait_tray_icon
  vx_require_log "[DEBUG] Tray icon set"

  connect "$window"
  import -window "$window" "$VX_DIR/wine-connected.png"
  [ "$(vw_standin_report "$report" path)" = "$VW_INSTALL_DIR\\ss-local.exe" ] ||
    vx_fail "the program started $(vw_standin_report "$report" path), not the ss-local.exe beside it"
  [ "$(vw_standin_report "$report" password-variable)" = absent ] &&
    [ "$(vw_standin_report "$report" host-variable)" = absent ] ||
    vx_fail "ss-local.exe got the deployment variables: $(cat "$report")"
  vx_note "ss-local.exe ran as $(vw_standin_report "$report" command-line), without the deployment variables"
  require_private_configuration

  vx_step "Disconnecting with the button"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Disconnected successfully" 2
  require_restored
  vx_app_exited && vx_fail "the program ended on disconnect"

  connect "$window"
  vx_step "Closing the window while connected (Alt+F4)"
  close_window "$window"
  require_clean_exit
  vx_require_log "[DEBUG] closeEvent: Disconnecting VPN and quitting..."

  uninstall
}

# ss-config.json holds the password: its access list names the user alone.
require_private_configuration() {
  local config sddl user
  config="$(vw_user_dir)/.vexmora-vpn/ss-config.json"
  [ -f "$config" ] || vx_fail "no $config"
  grep -q $'\r$' "$config" || vx_fail "ss-config.json has no CR LF line ends"
  user=$(wine "$VW_PROBE" user | tr -d '\r')
  sddl=$(wine "$VW_PROBE" get "$(winepath_w "$config")" | tr -d '\r')
  vx_note "ss-config.json: $sddl, $(stat -c %A "$config") on this machine"
  # Wine keeps no access list: it turns the one given at creation into the file's mode bits (the
  # user's and everyone else's; the group's it leaves as they are) and reads back a list made from
  # them, always with SYSTEM. On Windows the list read back is exactly the one given, the user's.
  [[ $sddl == "O:$user"* ]] || vx_fail "ss-config.json is not owned by the user $user: $sddl"
  local aces=${sddl#*D:}
  aces=${aces//(A;;FA;;;SY)/}
  aces=${aces//(A;;FA;;;$user)/}
  [ -z "${aces#P}" ] || vx_fail "ss-config.json grants access to others than the user: $sddl"
  (( (8#$(stat -c %a "$config") & 8#007) == 0 )) || vx_fail "ss-config.json is $(stat -c %A "$config") on this machine"
}

uninstall() {
  vx_step "Uninstalling silently"
  local dir data
  dir=$(vw_unix_path "$VW_INSTALL_DIR")
  data="$(vw_user_dir)/.vexmora-vpn"
  # The uninstaller copies itself away and returns at once; its copy does the work.
  timeout 60 wine "$VW_INSTALL_DIR\\uninstall.exe" /S >"$VX_DIR/uninstall.log" 2>&1 ||
    vx_fail "the uninstaller failed: $(cat "$VX_DIR/uninstall.log")"
  vx_wait_until 60 "the program to be removed" test ! -e "$dir/$VW_EXE"
  timeout 60 wineserver -w || true
  local left
  left=$(cd "$dir" && find . -type f | sort | tr '\n' ' ')
  [ "$left" = "./ss-local.exe " ] || vx_fail "after uninstalling, $VW_INSTALL_DIR holds: $left"
  [ ! -e "$(vw_unix_path "$VW_START_MENU_ENTRY")" ] || vx_fail "the Start-menu entry is still there"
  ! timeout 30 wine reg query "$VW_UNINSTALL_KEY" >/dev/null 2>&1 || vx_fail "$VW_UNINSTALL_KEY is still there"
  [ -f "$data/ss-config.json" ] || vx_fail "the uninstaller removed the user's data in $data"
  vx_note "removed; the user's $data and the ss-local.exe put beside the program stay"
}

# The proxy the killed program left behind, and its repair at the next start.
require_left_behind_then_repaired() {
  vw_require_no_tunnel
  vx_note "ss-local.exe ended with the program (job object)"
  vw_require_reg_value ProxyEnable "REG_DWORD 0x1"
  vw_start_app
  local window
  window=$(vx_wait_window)
  vx_wait_log "[DEBUG] Signal handlers registered (SIGTERM, SIGINT)"
  grep -q '^\[WARNING\] The last run ended with the system proxy' "$VX_APP_LOG" ||
    vx_fail "the next start did not report the proxy it repaired"
  vw_require_settings_as "$before"
  vx_note "the next start put the proxy setting back"
  printf '%s\n' "$window" >"$VX_DIR/window"
}

scenario_hard_kill() {
  vw_put_standin "$VW_INSTALL_DIR"
  vw_start_app
  local window
  window=$(vx_wait_window)
  connect "$window"
  vx_step "taskkill /F /IM $VW_EXE"
  timeout 30 wine taskkill /F /IM "$VW_EXE" >"$VX_DIR/taskkill.log" 2>&1 || vx_fail "taskkill failed: $(cat "$VX_DIR/taskkill.log")"
  vx_wait_app_exit 20
  require_left_behind_then_repaired
  window=$(cat "$VX_DIR/window")

  connect "$window"
  vx_step "SIGKILL to the Wine process of $VW_EXE (PID $VX_APP_PID)"
  kill -KILL "$VX_APP_PID"
  vx_wait_app_exit 20
  require_left_behind_then_repaired
  window=$(cat "$VX_DIR/window")
  close_window "$window"
  require_clean_exit
}

# failed_connect MODE LINES...: the stand-in in MODE; a click must give these log lines in order.
failed_connect() {
  local mode=$1
  shift
  vw_start_app VEXMORA_STANDIN="$mode"
  local window
  window=$(vx_wait_window)
  vx_step "Connecting to a stand-in that is told to $mode"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Connection failed" 1 40
  local expected
  grep -n -x -F -f <(printf '%s\n' "$@") "$VX_APP_LOG" >"$VX_DIR/found.txt" || true
  for expected in "$@"; do
    grep -qxF -- "$expected" "$VX_APP_LOG" || vx_fail "the log lacks the line \"$expected\""
  done
  [ "$(cut -d: -f2- "$VX_DIR/found.txt")" = "$(printf '%s\n' "$@")" ] ||
    vx_fail "the lines are not in the expected order: $(cat "$VX_DIR/found.txt")"
  vx_require_log "[DEBUG] Connection failed"
  vx_app_exited && vx_fail "the program ended after the failed connect"
  require_restored
  close_window "$window"
  require_clean_exit
}

# refused_start DESCRIPTION EXPECTED_STDERR_PART COMMAND...: start-up ends with status 1 and says why.
refused_start() {
  local what=$1 expected=$2 status=0
  shift 2
  vx_step "Start-up with $what"
  timeout 60 "$@" >"$VX_DIR/refused.log" 2>"$VX_DIR/refused.err" </dev/null || status=$?
  tr -d '\r' <"$VX_DIR/refused.err" >"$VX_DIR/refused.txt"
  [ "$status" = 1 ] || vx_fail "start-up with $what ended with status $status, expected 1: $(cat "$VX_DIR/refused.txt")"
  grep -qF -- "$expected" "$VX_DIR/refused.txt" ||
    vx_fail "start-up with $what said \"$(cat "$VX_DIR/refused.txt")\", expected a part \"$expected\""
  vx_note "$(cat "$VX_DIR/refused.txt")"
}

scenario_failures() {
  vw_put_standin "$VW_INSTALL_DIR"
  failed_connect die-at-once "[ERROR] ss-local died immediately!" "[ERROR] stdout: stand-in told to die at once" \
    "[ERROR] stderr: stand-in exits with status 3"
  mv "$VX_APP_LOG" "$VX_DIR/die-at-once.log"
  failed_connect never-listen "[ERROR] SOCKS5 test failed!" "[ERROR] stdout: " "[ERROR] stderr: "
  grep -qE '^\[DEBUG\] Terminating ss-local \(PID=[0-9]+\)\.\.\.$' "$VX_APP_LOG" ||
    vx_fail "the stand-in that never listened was not terminated"

  # The deployment settings: no environment from here on.
  local machine_file='C:\ProgramData\vexmora-vpn\deployment.conf' program="$VW_INSTALL_DIR\\$VW_EXE"
  mkdir -p "$(dirname "$(vw_unix_path "$machine_file")")"
  printf 'host=192.0.2.77\r\npassword=PlantedByAnotherUser0001\r\n' >"$(vw_unix_path "$machine_file")"
  # Wine differs from Windows: every file reads as owned by the user running Wine, so a machine-wide
  # file that Administrators own cannot be made here (trust_test judges such owners in memory).
  refused_start "a machine-wide file the user owns" \
    "$machine_file: its folder C:\ProgramData\vexmora-vpn is refused (it is owned by" \
    env -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD wine "$program"
  grep -qF "not by Administrators or SYSTEM); it is not used" "$VX_DIR/refused.txt" || vx_fail "no reason given"

  # Without APPDATA, "\vexmora-vpn\deployment.conf" would be the root of the current drive, where any
  # user may create a folder. cmd's "set APPDATA=" removes the variable (Wine sets it from the
  # profile whatever the Linux environment says).
  rm -f "$(vw_unix_path "$machine_file")"
  mkdir -p "$WINEPREFIX/drive_c/vexmora-vpn"
  printf 'host=192.0.2.66\r\npassword=PlantedAtTheDriveRoot0001\r\n' >"$WINEPREFIX/drive_c/vexmora-vpn/deployment.conf"
  printf '@echo off\r\ncd /d C:\\\r\nset APPDATA=\r\n"%s"\r\nexit /b %%ERRORLEVEL%%\r\n' "$program" >"$VX_DIR/no-appdata.bat"
  refused_start "no APPDATA and a file at the drive's root" \
    "none of these places holds them. Looked in: the environment (VEXMORA_VPN_HOST, VEXMORA_VPN_PASSWORD), $machine_file" \
    env -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD wine cmd /c "$(winepath_w "$VX_DIR/no-appdata.bat")"
  ! grep -qF 'C:\vexmora-vpn' "$VX_DIR/refused.txt" || vx_fail "the drive's root was looked in"
}

scenario_search() {
  # Relative PATH entries and the working directory hold a planted ss-local.exe; C:\tools (absolute,
  # on PATH) is empty at first. Wine puts WINEPATH in front of the PATH it makes.
  local work="$VX_DIR/work" report="$VX_DIR/standin-report.txt"
  mkdir -p "$work/bin" "$(vw_unix_path 'C:\tools')"
  cp "$VW_STANDIN" "$work/ss-local.exe"
  cp "$VW_STANDIN" "$work/bin/ss-local.exe"
  cd "$work"
  vw_start_app WINEPATH='.;bin;;C:tools;C:\tools' VEXMORA_STANDIN_REPORT="$(winepath_w "$report")"
  cd "$HOME"
  local window
  window=$(vx_wait_window)

  vx_step "Connecting with ss-local.exe only in the working directory and relative PATH entries"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Connection failed" 1 40
  local error
  error=$(grep '^\[ERROR\] Connection error: ' "$VX_APP_LOG" | tr -d '\r') || vx_fail "no connection error line"
  [ "$error" = "[ERROR] Connection error: ss-local.exe is neither in $VW_INSTALL_DIR nor in an absolute directory of PATH" ] ||
    vx_fail "unexpected error line: $error"
  [ ! -e "$report" ] || vx_fail "a planted ss-local.exe ran: $(cat "$report")"
  vx_note "$error"

  vx_step "ss-local.exe in C:\\tools (an absolute PATH entry)"
  vw_put_standin 'C:\tools'
  connect "$window"
  [ "$(vw_standin_report "$report" path)" = 'C:\tools\ss-local.exe' ] ||
    vx_fail "ran $(vw_standin_report "$report" path), expected C:\\tools\\ss-local.exe"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Disconnected successfully" 2
  require_restored

  vx_step "ss-local.exe beside the program too: that one comes first"
  rm -f "$report"
  vw_put_standin "$VW_INSTALL_DIR"
  connect "$window"
  [ "$(vw_standin_report "$report" path)" = "$VW_INSTALL_DIR\\ss-local.exe" ] ||
    vx_fail "ran $(vw_standin_report "$report" path), expected the one beside the program"
  vx_note "started $(vw_standin_report "$report" command-line)"
  close_window "$window"
  require_clean_exit
}

scenario_session_end() {
  vw_put_standin "$VW_INSTALL_DIR"
  vw_start_app
  local window
  window=$(vx_wait_window)
  connect "$window"
  # wineboot --end-session sends WM_QUERYENDSESSION and WM_ENDSESSION to every window, as Windows
  # does at log-off or shut-down, then ends the processes that are left.
  vx_step "Ending the session (wineboot --end-session)"
  timeout 60 wine wineboot --end-session >"$VX_DIR/end-session.log" 2>&1 ||
    vx_note "wineboot --end-session ended with status $?"
  vx_wait_app_exit 30
  vx_note "the program ended with status $VX_APP_STATUS"
  vx_require_log "[DEBUG] Session ending (shut down), cleaning up..."
  grep -A20 -xF "[DEBUG] Session ending (shut down), cleaning up..." "$VX_APP_LOG" |
    grep -qxF "[DEBUG] Disconnected successfully" || vx_fail "the session's end did not disconnect"
  require_restored
}

case $scenario in
  install) scenario_install ;;
  hard-kill) scenario_hard_kill ;;
  failures) scenario_failures ;;
  search) scenario_search ;;
  session-end) scenario_session_end ;;
  *) vx_fail "unknown scenario: $scenario" ;;
esac
vx_step "Passed: $scenario"
