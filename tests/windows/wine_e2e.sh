#!/usr/bin/env bash
# The Windows program as a user meets it, under Wine on a private X desktop (Xvfb, openbox,
# trayer): installed silently from the installer into a fresh Wine prefix, driven with real clicks,
# the per-user Internet Settings read back with Wine's reg tool, traffic sent through the installed
# ss-local.exe to the real ss-server on loopback: a page whose name only the server's side can
# resolve comes through the SOCKS5 port, the HTTP front and a WinINet program that follows the
# system proxy, and a WinHTTP program reads the proxy as Chrome and Edge do. The failure paths put a
# stand-in in its place (ss_local_standin.cpp).
#
# Usage: wine_e2e.sh SCENARIO   (inside tests/support/isolated-run; the installer, the stand-in,
# security_probe.exe, session_message.exe, wininet_fetch.exe and winhttp_proxy.exe are named by
# VEXMORA_WINDOWS_INSTALLER, _STANDIN, _SECURITY_PROBE, _SESSION_MESSAGE, _WININET_FETCH and
# _WINHTTP_PROXY)
#   install      window and tray icon; Connect (the page through the tunnel, also to WinINet; what
#                WinHTTP reads), Disconnect (no page any more, WinHTTP reads as before), Connect and
#                closing the window; the configuration file's access; the uninstaller
#   hard-kill    taskkill /F and SIGKILL of the Wine process take ss-local.exe along (job object),
#                and the program's guard, outside that job, puts the proxy setting back without a
#                new start (WinHTTP reads as before)
#   failures     a stand-in that dies at once or never listens; deployment files refused at start
#   search       where ss-local.exe is looked for: never the working directory or a relative PATH entry
#   session-end  the session ends (wineboot --end-session): the tunnel goes down first; in the tray
#                (--minimized), a cancelled end and the next one
#   session-end-busy  the session's end arrives while the watchdog rebuilds the tunnel: it waits
#   machine-folder  the installer's folder for the machine-wide deployment.conf, made or left alone
#   links        the ss protocol as registered: a link whose quotes would add Qt's options, opened
#                through the shell (wine start), reaches a running copy whole, and started alone
#                the program takes no Qt option from it
#
# Where Wine differs from Windows, the step says so.
set -euo pipefail
scenario=${1:?usage: wine_e2e.sh install|hard-kill|failures|search|session-end|session-end-busy|machine-folder|links}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib.sh"
. "$here/wine_lib.sh"

CONNECTED_LINE='[DEBUG] Connected successfully'
MACHINE_FOLDER='C:\ProgramData\vexmora-vpn'
PLANTED_SETTINGS=$'host=192.0.2.77\r\npassword=PlantedByAnotherUser0001\r\n'

# plant_machine_folder: the machine-wide folder as a standard user could make it first, writable
# by everyone, with their own deployment.conf in it.
plant_machine_folder() {
  local folder
  folder=$(vw_unix_path "$MACHINE_FOLDER")
  mkdir -p "$folder"
  chmod 0777 "$folder"
  printf '%s' "$PLANTED_SETTINGS" >"$folder/deployment.conf"
}

# A stand-in only where a real tunnel cannot be made to fail: dying at once, never listening, and
# hanging like a stopped ss-local (session-end-busy).
case $scenario in
  failures | session-end-busy) vw_begin "$scenario" standin ;;
  *) vw_begin "$scenario" tunnel ;;
esac
# A standard user may make the machine-wide folder before the installer runs.
[ "$scenario" != machine-folder ] || plant_machine_folder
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
  vx_wait_log "$CONNECTED_LINE" $((count + 1))
  vx_wait_until "$VX_WAIT" "ss-local.exe to run" _vw_running ss-local.exe
  vw_require_reg_value ProxyEnable "REG_DWORD 0x1"
  vw_require_reg_value ProxyServer "REG_SZ $VW_PROXY_SERVER"
  # The local network after the user's own exceptions; the install scenario's user has none.
  if [ "$scenario" = install ]; then
    vw_require_reg_value ProxyOverride "REG_SZ <local>;$VW_LOCAL_NETWORK"
  else
    vw_require_reg_value ProxyOverride "REG_SZ $VW_PROXY_OVERRIDE"
  fi
  vx_fetch_through_tunnel >/dev/null
  vw_fetch_through_front
  vx_note "a page came back through 127.0.0.1:$VX_SOCKS_PORT and through the front on 127.0.0.1:$VW_FRONT_PORT"
}

# close_window WINDOW: the window manager's close (Alt+F4 under openbox); Wine turns it into WM_CLOSE.
close_window() {
  timeout "$VX_WAIT" xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4
}

# require_restored: nothing of the tunnel is left: the settings as before, no ss-local.exe.
require_restored() {
  vw_require_settings_as "$before"
  vw_require_no_tunnel
}

require_clean_exit() {
  vx_wait_app_exit "$VX_WAIT"
  [ "$VX_APP_STATUS" = 0 ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected 0"
  require_restored
  # The guard against sudden death ends with nothing to do.
  vx_wait_until "$VX_WAIT" "the guard to end" _vw_none_running "$VW_EXE"
  ! grep -q 'ended without cleaning up' "$VX_APP_LOG" || vx_fail "the guard acted after a clean end"
}

scenario_install() {
  local entry
  entry=$(vw_unix_path "$VW_START_MENU_ENTRY")
  [ -f "$entry" ] || vx_fail "no Start-menu entry at $VW_START_MENU_ENTRY"
  timeout 30 wine reg query "$VW_UNINSTALL_KEY" /v DisplayName 2>/dev/null | tr -d '\r' | grep -q 'Vexmora VPN' ||
    vx_fail "the uninstaller is not registered under $VW_UNINSTALL_KEY"

  vw_note_winhttp_before
  vw_start_app
  local window
  window=$(vx_wait_window)
  vx_note "window $window: \"$(xdotool getwindowname "$window")\", class $(xprop -id "$window" WM_CLASS | cut -d= -f2)"
  vx_wait_log "[DEBUG] Signal handlers registered (SIGTERM, SIGINT)"
  vw_wait_tray_icon
  vx_require_log "[DEBUG] Tray icon set"

  connect "$window"
  import -window "$window" "$VX_DIR/wine-connected.png"
  # What ss-local.exe's environment holds is checked in the failures scenario, by the stand-in: the
  # Linux environment Wine shows in /proc is not the Windows one the program gave it.
  local command_line
  command_line=$(vw_tunnel_command_line)
  [[ ${command_line,,} == *"${VW_INSTALL_DIR,,}\\ss-local.exe"* ]] ||
    vx_fail "the program started $command_line, not the ss-local.exe beside it"
  vx_note "ss-local.exe ran as $command_line"
  vx_step "A WinINet program that follows the system proxy"
  vw_require_wininet_page
  vx_note "WinINet fetched $VX_PAGE_URL through the Internet Settings the program set"
  vx_step "A WinHTTP program that takes the proxy as Chrome and Edge do"
  vw_require_winhttp_through_tunnel
  vw_require_private_configuration

  vx_step "Disconnecting with the button"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Disconnected successfully" 2
  require_restored
  vw_require_winhttp_as_before "after the disconnect"
  vx_app_exited && vx_fail "the program ended on disconnect"
  vw_require_no_page
  vw_forget_wininet_write "$before"

  connect "$window"
  vx_step "Closing the window while connected (Alt+F4)"
  close_window "$window"
  require_clean_exit
  vw_require_winhttp_as_before "after the program's end"
  vx_require_log "[DEBUG] closeEvent: Disconnecting VPN and quitting..."

  vw_uninstall
}

_vw_settings_back() { vw_settings_state "$VX_DIR/settings-now.txt" && cmp -s "$before" "$VX_DIR/settings-now.txt"; }

# The killed program's guard puts the proxy setting back without a new start; the start that follows
# finds nothing left to repair.
require_repaired_by_guard() {
  local killed=$1
  vw_require_no_tunnel
  vx_note "ss-local.exe ended with the program (job object)"
  vx_wait_until "$VX_WAIT" "the guard to put the Internet Settings back" _vw_settings_back
  vx_wait_until "$VX_WAIT" "the guard to end" _vw_none_running "$VW_EXE"
  grep -q '^\[WARNING\] Vexmora VPN (PID [0-9]*) ended without cleaning up: its guard puts the proxy setting back$' \
    "$VX_APP_LOG" || vx_fail "the guard did not report its repair"
  vw_require_settings_as "$before"
  vx_note "the guard put the proxy setting back"
  vw_require_winhttp_as_before "after the guard's repair"
  mv "$VX_APP_LOG" "$VX_DIR/$killed.log"
  vw_start_app
  local window
  window=$(vx_wait_window)
  vx_wait_log "[DEBUG] Signal handlers registered (SIGTERM, SIGINT)"
  ! grep -q '^\[WARNING\] The last run ended with the system proxy' "$VX_APP_LOG" ||
    vx_fail "the next start found a proxy setting to repair"
  printf '%s\n' "$window" >"$VX_DIR/window"
}

scenario_hard_kill() {
  # The (empty) key of the connections' settings, as a Windows profile has it.
  timeout 30 wine reg add "$VW_SETTINGS_KEY\\Connections" /f >/dev/null 2>&1 || vx_fail "reg add Connections failed"
  vw_settings_state "$before"
  vw_note_winhttp_before
  vw_start_app
  local window
  window=$(vx_wait_window)
  connect "$window"
  vw_require_winhttp_through_tunnel
  # The user's plain values: ProxyEnable 0 and a PAC address (flags 1 and 4).
  vw_require_connection_in_marker 5
  # The connection had no settings of its own: the guard's repair must remove those the switch made.
  vx_step "DefaultConnectionSettings as Windows' WinINet writes it for the program's options (Wine's writes none)"
  vw_put_connection_settings_as_windows
  vw_require_winhttp_through_tunnel
  # By its PID: /IM would end its guard, the same program, as well.
  local program
  program=$(vw_guarded_program)
  [ -n "$program" ] || vx_fail "no guard against sudden death runs for the program"
  vx_step "taskkill /F /PID $program ($VW_EXE)"
  timeout 30 wine taskkill /F /PID "$program" >"$VX_DIR/taskkill.log" 2>&1 || vx_fail "taskkill failed: $(cat "$VX_DIR/taskkill.log")"
  vx_wait_app_exit "$VX_WAIT"
  require_repaired_by_guard taskkill
  window=$(cat "$VX_DIR/window")

  connect "$window"
  vx_step "SIGKILL to the Wine process of $VW_EXE (PID $VX_APP_PID)"
  kill -KILL "$VX_APP_PID"
  vx_wait_app_exit "$VX_WAIT"
  require_repaired_by_guard sigkill
  window=$(cat "$VX_DIR/window")
  close_window "$window"
  require_clean_exit
}

# failed_connect MODE LINES...: the stand-in in MODE; a click must give these log lines in order.
failed_connect() {
  local mode=$1 report="$VX_DIR/standin-report.txt"
  shift
  rm -f "$report"
  vw_start_app VEXMORA_STANDIN="$mode" VEXMORA_STANDIN_REPORT="$(winepath_w "$report")"
  local window
  window=$(vx_wait_window)
  vx_step "Connecting to a stand-in that is told to $mode"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Connection failed" 1
  local expected
  grep -n -x -F -f <(printf '%s\n' "$@") "$VX_APP_LOG" >"$VX_DIR/found.txt" || true
  for expected in "$@"; do
    grep -qxF -- "$expected" "$VX_APP_LOG" || vx_fail "the log lacks the line \"$expected\""
  done
  [ "$(cut -d: -f2- "$VX_DIR/found.txt")" = "$(printf '%s\n' "$@")" ] ||
    vx_fail "the lines are not in the expected order: $(cat "$VX_DIR/found.txt")"
  vx_require_log "[DEBUG] Connection failed"
  [ "$(vw_standin_report "$report" password-variable)" = absent ] &&
    [ "$(vw_standin_report "$report" host-variable)" = absent ] ||
    vx_fail "ss-local.exe got the deployment variables: $(cat "$report")"
  vx_app_exited && vx_fail "the program ended after the failed connect"
  require_restored
  close_window "$window"
  require_clean_exit
}

# refused_start DESCRIPTION EXPECTED_STDERR_PART COMMAND...: start-up ends with status 1 and says why.
# refused_start WHAT EXPECTED COMMAND...: a start-up that cannot go on shows its reason in a message
# box (there is a display) and on standard error, and ends with status 1 once the box is closed.
refused_start() {
  local what=$1 expected=$2 box
  shift 2
  vx_step "Start-up with $what"
  "$@" >"$VX_DIR/refused.log" 2>"$VX_DIR/refused.err" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
  vx_wait_until "$VX_WAIT" "the message box" vx_client_with _NET_WM_NAME '"Vexmora VPN"' UTF8_STRING
  box=$(vx_client_with _NET_WM_NAME '"Vexmora VPN"' UTF8_STRING)
  tr -d '\r' <"$VX_DIR/refused.err" >"$VX_DIR/refused.txt"
  vx_app_exited && vx_fail "start-up with $what ended while its message box was up"
  timeout "$VX_WAIT" xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
  xdotool key Return
  vx_wait_app_exit "$VX_WAIT"
  tr -d '\r' <"$VX_DIR/refused.err" >"$VX_DIR/refused.txt"
  [ "$VX_APP_STATUS" = 1 ] ||
    vx_fail "start-up with $what ended with status $VX_APP_STATUS, expected 1: $(cat "$VX_DIR/refused.txt")"
  grep -qF -- "$expected" "$VX_DIR/refused.txt" ||
    vx_fail "start-up with $what said \"$(cat "$VX_DIR/refused.txt")\", expected a part \"$expected\""
  vx_note "$(cat "$VX_DIR/refused.txt")"
}

# set_up_start WHAT COMMAND...: with no deployment settings at all the program stays and its window
# asks for the server; closing the window ends it with status 0.
set_up_start() {
  local what=$1 window
  shift
  vx_step "Start-up with $what: the window asks for the server"
  "$@" >"$VX_DIR/set-up.log" 2>"$VX_DIR/set-up.err" </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
  vx_wait_until "$VX_WAIT" "the program's window" vx_client_with _NET_WM_NAME '"Vexmora VPN v1.0.0"' UTF8_STRING
  window=$(vx_client_with _NET_WM_NAME '"Vexmora VPN v1.0.0"' UTF8_STRING)
  grep -qF 'No deployment settings yet: the window asks for the server' "$VX_DIR/set-up.log" ||
    vx_fail "start-up with $what did not ask for the server: $(cat "$VX_DIR/set-up.log" "$VX_DIR/set-up.err")"
  close_window "$window"
  vx_wait_app_exit "$VX_WAIT"
  [ "$VX_APP_STATUS" = 0 ] || vx_fail "closing the set-up window ended with status $VX_APP_STATUS, expected 0"
  cat "$VX_DIR/set-up.log" "$VX_DIR/set-up.err" | tr -d '\r' >"$VX_DIR/set-up.txt"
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
  set_up_start "no APPDATA and a file at the drive's root" \
    env -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD wine cmd /c "$(winepath_w "$VX_DIR/no-appdata.bat")"
  ! grep -qF -e 'C:\vexmora-vpn' -e 192.0.2.66 "$VX_DIR/set-up.txt" || vx_fail "the drive's root was looked in"
}

scenario_search() {
  # Relative PATH entries and the working directory hold a planted ss-local.exe (the stand-in, which
  # reports any start); C:\tools (absolute, on PATH) is empty at first, and the installed one is
  # taken away from beside the program. Wine puts WINEPATH in front of the PATH it makes.
  local work="$VX_DIR/work" report="$VX_DIR/standin-report.txt" installed
  installed=$(vw_unix_path "$VW_INSTALL_DIR")/ss-local.exe
  mv "$installed" "$VX_DIR/installed-ss-local.exe"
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
  vx_wait_log "[DEBUG] Connection failed" 1
  local error
  error=$(grep '^\[ERROR\] Connection error: ' "$VX_APP_LOG" | tr -d '\r') || vx_fail "no connection error line"
  [ "$error" = "[ERROR] Connection error: ss-local.exe is neither in $VW_INSTALL_DIR nor in an absolute directory of PATH" ] ||
    vx_fail "unexpected error line: $error"
  [ ! -e "$report" ] || vx_fail "a planted ss-local.exe ran: $(cat "$report")"
  vx_note "$error"

  vx_step "ss-local.exe in C:\\tools (an absolute PATH entry)"
  cp "$VX_DIR/installed-ss-local.exe" "$(vw_unix_path 'C:\tools')/ss-local.exe"
  connect "$window"
  local command_line
  command_line=$(vw_tunnel_command_line)
  [[ ${command_line,,} == *'c:\tools\ss-local.exe'* ]] || vx_fail "ran $command_line, expected C:\\tools\\ss-local.exe"
  vx_click_button "$window"
  vx_wait_log "[DEBUG] Disconnected successfully" 2
  require_restored

  vx_step "ss-local.exe beside the program too: that one comes first"
  mv "$VX_DIR/installed-ss-local.exe" "$installed"
  connect "$window"
  command_line=$(vw_tunnel_command_line)
  [[ ${command_line,,} == *"${VW_INSTALL_DIR,,}\\ss-local.exe"* ]] || vx_fail "ran $command_line, expected the one beside the program"
  [ ! -e "$report" ] || vx_fail "a planted ss-local.exe ran: $(cat "$report")"
  vx_note "started $command_line"
  close_window "$window"
  require_clean_exit
}

# session_message ACTION [logoff]: tells the program's top-level windows, as Windows does.
session_message() {
  timeout 90 wine "$VW_SESSION_MESSAGE" "$VW_EXE" "$@" >>"$VX_DIR/session-messages.log" 2>&1 ||
    vx_fail "session_message $* failed: $(tail -n 5 "$VX_DIR/session-messages.log")"
}

# In the tray (--minimized) the program has no Qt window that hears of the session's end: its own
# hidden window does. A cancelled end leaves the program running, and the next end counts again.
cancelled_end_in_the_tray() {
  vw_start_app -- --minimized
  vx_wait_log "[DEBUG] Signal handlers registered (SIGTERM, SIGINT)"
  vx_require_log "[DEBUG] Started in the tray (--minimized)"
  vx_step "A session end that is cancelled (WM_QUERYENDSESSION, then WM_ENDSESSION with FALSE)"
  session_message query
  vx_wait_log "[DEBUG] Session ending (shut down), cleaning up..."
  session_message cancel
  # A check that the program stays, so a fixed wait: an end would follow the message at once.
  sleep 1
  vx_app_exited && vx_fail "the program ended on a cancelled session end"
  vx_step "The next end (log off): WM_QUERYENDSESSION, then WM_ENDSESSION with TRUE"
  session_message query logoff
  vx_wait_log "[DEBUG] Session ending (log off), cleaning up..."
  session_message end logoff
  require_clean_exit
  vx_note "both ends were heard: $(grep -c '^\[DEBUG\] Session ending' "$VX_APP_LOG") session-ending lines"
  mv "$VX_APP_LOG" "$VX_DIR/in-the-tray.log"
}

scenario_session_end() {
  cancelled_end_in_the_tray
  vw_start_app
  local window
  window=$(vx_wait_window)
  connect "$window"
  # wineboot --end-session sends WM_QUERYENDSESSION and WM_ENDSESSION to every window, as Windows
  # does at log-off or shut-down, then ends the processes that are left.
  vx_step "Ending the session (wineboot --end-session)"
  timeout 60 wine wineboot --end-session >"$VX_DIR/end-session.log" 2>&1 ||
    vx_note "wineboot --end-session ended with status $?"
  vx_wait_app_exit "$VX_WAIT"
  vx_note "the program ended with status $VX_APP_STATUS"
  vx_require_log "[DEBUG] Session ending (shut down), cleaning up..."
  grep -A20 -xF "[DEBUG] Session ending (shut down), cleaning up..." "$VX_APP_LOG" |
    grep -qxF "[DEBUG] Disconnected successfully" || vx_fail "the session's end did not disconnect"
  require_restored
}

# line_of LINE [NTH]: the number of the NTH log line that is exactly LINE (0 when there is none).
line_of() {
  grep -nxF -- "$1" "$VX_APP_LOG" | sed -n "${2:-1}s/:.*//p" | grep . || echo 0
}

# The watchdog's probe is held unanswered by the stand-in for 3 s; the session's end sent meanwhile
# is delivered in the rebuild's one pass of pending events. It must wait for the rebuild: the
# tunnel and the proxy go down after the rebuilt tunnel switched the proxy on, not before.
scenario_session_end_busy() {
  vw_put_standin "$VW_INSTALL_DIR"
  local hold="$VX_DIR/hold" window
  vw_start_app VEXMORA_STANDIN_HOLD="$(winepath_w "$hold")"
  window=$(vx_wait_window)
  connect "$window"
  vx_step "Holding the watchdog's probe, then ending the session"
  : >"$hold"
  vx_wait_until "$VX_WAIT" "the stand-in to hold the watchdog's probe" grep -q held "$hold"
  rm -f "$hold"
  session_message query
  vx_wait_app_exit "$VX_WAIT"
  [ "$VX_APP_STATUS" = 0 ] || vx_fail "the program's exit status is $VX_APP_STATUS, expected 0"
  require_restored
  local heard rebuilt ending torn_down
  heard=$(line_of "[DEBUG] Session ending (shut down), cleaning up...")
  rebuilt=$(line_of "[DEBUG] HTTP proxy front listening on 127.0.0.1:$VW_FRONT_PORT" 2)
  ending=$(line_of "[DEBUG] The desktop session is ending, cleaning up...")
  torn_down=$(grep -nxF "[DEBUG] Disconnected successfully" "$VX_APP_LOG" | tail -n 1 | cut -d: -f1)
  vx_note "heard at line $heard, rebuilt (proxy front again) at $rebuilt, ending at $ending, torn down at ${torn_down:-none}"
  [ "$heard" -gt 0 ] && [ "$heard" -lt "$rebuilt" ] || vx_fail "the end was not heard during the rebuild"
  [ "$ending" -gt "$rebuilt" ] && [ "${torn_down:-0}" -gt "$ending" ] ||
    vx_fail "the session's end did not wait for the rebuild: $(sed -n "${heard},\$p" "$VX_APP_LOG")"
}

# The installer makes the folder of the machine-wide deployment.conf for Administrators and SYSTEM,
# and leaves one that is there already as it is, saying so.
scenario_machine_folder() {
  local folder mode
  folder=$(vw_unix_path "$MACHINE_FOLDER")
  vx_step "A folder a standard user made first"
  grep -qF "$MACHINE_FOLDER is already there, but not as this installer makes it" "$VX_DIR/install.log" ||
    vx_fail "the installer did not say so: $(cat "$VX_DIR/install.log")"
  [ "$(stat -c %a "$folder")" = 777 ] && printf '%s' "$PLANTED_SETTINGS" | cmp -s - "$folder/deployment.conf" ||
    vx_fail "the installer changed the folder the user made: $(stat -c %A "$folder")"
  vx_note "$(tr -d '\r' <"$VX_DIR/install.log")"
  refused_start "the user's folder and file" "$MACHINE_FOLDER\\deployment.conf: its folder $MACHINE_FOLDER is refused" \
    env -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD wine "$VW_INSTALL_DIR\\$VW_EXE"

  vx_step "No folder yet: the installer makes it"
  rm -rf "$folder"
  vw_install
  grep -qxF "Created $MACHINE_FOLDER for the machine-wide deployment.conf: only Administrators and SYSTEM may change it" \
    <(tr -d '\r' <"$VX_DIR/install.log") || vx_fail "the installer did not say it made the folder: $(cat "$VX_DIR/install.log")"
  local sddl user
  user=$(wine "$VW_PROBE" user | tr -d '\r')
  sddl=$(wine "$VW_PROBE" get "$MACHINE_FOLDER" | tr -d '\r')
  mode=$(stat -c %a "$folder")
  # Wine keeps no access list: it made the folder's mode bits from the one given (Administrators'
  # full control became the owner's bits; users' read, given to a group rather than to everyone, is
  # not expressed) and reads back a list made from them, owned by the user running Wine. On Windows
  # the list reads back as given: owned by Administrators, full control for them and SYSTEM, read
  # for Users.
  vx_note "WINE: the folder reads back as $sddl, mode $mode on this machine"
  (( (8#$mode & 8#002) == 0 )) || vx_fail "everyone may write into the folder the installer made: $mode"
  [[ $sddl != *";;;WD)"* ]] || vx_fail "the folder's list grants everyone something: $sddl"

  vx_step "Installing again over the folder the installer made"
  vw_install
  # On Windows the list reads back as given and the installer says the folder is already there with
  # it. Under Wine the list read back is the one made from the mode bits, so the installer says it is
  # not its own, and shows what it found: what Wine reads.
  grep -qF "$MACHINE_FOLDER is already there, but not as this installer makes it (found: $sddl," "$VX_DIR/install.log" ||
    vx_fail "the second install did not report the list Wine reads back ($sddl): $(cat "$VX_DIR/install.log")"
  [ "$(stat -c %a "$folder")" = "$mode" ] || vx_fail "the second install changed the folder: $(stat -c %a "$folder")"
  vx_note "WINE: the second install reported the folder as not its own, and left it as it was"
}

# The shell's way to open a link: the registered command with the link in place of %1, as it is.
# A link that holds quotes: split at them, it would give Qt "-platform minimal" (a program drawn by
# the minimal platform shows no window on the display) and leave a link that reads as a server.
# Taken whole, its port is "8388" and what follows: the link is refused.
QUOTED_LINK='ss://YWVzLTI1Ni1nY206U2VjcmV0@192.0.2.1:8388" -platform "minimal'
LINK_REFUSED='^\[WARNING\] An ss:// link was opened and refused: '
LINK_READ='[DEBUG] An ss:// link was opened: the set-up form shows it'

# open_through_shell LOG: `wine start /wait` with the link, as a click on it would open it.
open_through_shell() {
  timeout "$VX_WAIT" wine start /wait "$QUOTED_LINK" >"$1" 2>&1
}

# link_refused LOG: the link came whole, so it was refused (split, it would have been read).
link_refused() {
  grep -q -- "$LINK_REFUSED" "$1" 2>/dev/null && ! grep -qxF -- "$LINK_READ" "$1"
}

scenario_links() {
  local command expected window
  command=$(timeout 30 wine reg query 'HKLM\Software\Classes\ss\shell\open\command' /ve | tr -d '\r' |
    sed -n 's/^.*REG_SZ *//p')
  expected="\"$VW_INSTALL_DIR\\$VW_EXE\" --open-link \"%1\""
  [ "$command" = "$expected" ] || vx_fail "the ss protocol runs $command, expected $expected"
  vx_note "the ss protocol runs $command"

  vx_step "A later launch through the shell with a link full of quotes"
  # No server anywhere: the form reads the link rather than showing an administrator's server.
  vw_start_app -u VEXMORA_VPN_HOST -u VEXMORA_VPN_PASSWORD
  window=$(vx_wait_window)
  vx_wait_log "[DEBUG] Signal handlers registered (SIGTERM, SIGINT)"
  open_through_shell "$VX_DIR/later.log" || vx_fail "the later launch failed: $(tr -d '\r' <"$VX_DIR/later.log")"
  vx_wait_until "$VX_WAIT" "the running copy to refuse the whole link" link_refused "$VX_APP_LOG"
  vx_note "$(grep -F 'An ss:// link was opened' "$VX_APP_LOG")"
  vx_app_exited && vx_fail "the running copy ended"
  close_window "$window"
  require_clean_exit
  mv "$VX_APP_LOG" "$VX_DIR/running.log"

  vx_step "The program started through the shell with that link"
  # WINE: start returns once the shell has run the protocol's command, and the program's output
  # goes nowhere this test reads; its window tells that Qt took no option from the link (the
  # later launch above read the same command line whole).
  (unset VEXMORA_VPN_HOST VEXMORA_VPN_PASSWORD && exec timeout "$VX_WAIT" wine start "$QUOTED_LINK") \
    >"$VX_DIR/opened.log" 2>&1 </dev/null || vx_fail "the shell did not open the link: $(cat "$VX_DIR/opened.log")"
  window=$(vx_wait_window)
  vx_note "window $window: \"$(xdotool getwindowname "$window")\": Qt took no -platform from the link"
  close_window "$window"
  vx_wait_until "$VX_WAIT" "the program opened with the link to end" _vw_none_running "$VW_EXE"

  # WINE: one user, no access list enforced on a pipe, and FILE_FLAG_FIRST_PIPE_INSTANCE ignored (a
  # second process makes a pipe of a name already taken, flag or not): the pipe's claim on its name,
  # its access list and the later launch's check of its server's user cannot be shown here.
}

case $scenario in
  install) scenario_install ;;
  hard-kill) scenario_hard_kill ;;
  failures) scenario_failures ;;
  search) scenario_search ;;
  session-end) scenario_session_end ;;
  session-end-busy) scenario_session_end_busy ;;
  machine-folder) scenario_machine_folder ;;
  links) scenario_links ;;
  *) vx_fail "unknown scenario: $scenario" ;;
esac
vx_step "Passed: $scenario"
