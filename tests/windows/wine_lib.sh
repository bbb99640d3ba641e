# shellcheck shell=bash disable=SC2034  # variables are read by the scripts that source this
# Shared pieces of the Windows tests under Wine: a Wine prefix of the test's own, the installer run
# silently into it, the program started from the installed folder on the private X desktop of
# tests/e2e/lib.sh (source that first), the Internet Settings read back with Wine's reg tool, and
# the Wine processes of this prefix. The ss-local.exe the installer puts beside the program is the
# real tunnel program (windows/ss-local), and it meets the real ss-server on loopback (Wine shares
# this machine's loopback). A stand-in (ss_local_standin.cpp) takes its place only for what a real
# tunnel cannot be made to do: die at once, never listen, hang.

VW_INSTALL_DIR='C:\Program Files\Vexmora VPN'
VW_SETTINGS_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
VW_START_MENU_ENTRY='C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Vexmora VPN.lnk'
VW_UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VexmoraVPN'
# What the program sets while connected: its HTTP proxy front, since the programs that follow this
# setting read a socks= entry as SOCKS4.
VW_FRONT_PORT=1081
VW_PROXY_SERVER="http=127.0.0.1:$VW_FRONT_PORT;https=127.0.0.1:$VW_FRONT_PORT"
# The user's own exceptions (vw_give_user_proxy_setup), then the local network, each entry once.
VW_LOCAL_NETWORK='localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;'\
'172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;169.254.*;*.local'
VW_PROXY_OVERRIDE="<local>;*.example.org;$VW_LOCAL_NETWORK"
VW_EXE=vexmora-vpn.exe

VW_INSTALLER=''
VW_STANDIN=''
VW_PROBE=''
VW_SESSION_MESSAGE=''
VW_WININET=''

# vw_begin NAME tunnel|standin: the common start: the environment checked, a work folder, clean-up
# on every exit, a fresh Wine prefix, the private X desktop and a page on loopback to fetch through
# the tunnel. With "tunnel", ss-server runs on loopback with the run's password, and the page is
# asked for by a name only its name server knows: only a request that went through the tunnel can
# reach it. The stand-in relays directly, so with "standin" the page is asked for by address.
vw_begin() {
  VW_INSTALLER=${VEXMORA_WINDOWS_INSTALLER:?VEXMORA_WINDOWS_INSTALLER must name the installer}
  VW_STANDIN=${VEXMORA_WINDOWS_STANDIN:?VEXMORA_WINDOWS_STANDIN must name the ss-local.exe stand-in}
  VW_PROBE=${VEXMORA_WINDOWS_SECURITY_PROBE:?VEXMORA_WINDOWS_SECURITY_PROBE must name security_probe.exe}
  VW_SESSION_MESSAGE=${VEXMORA_WINDOWS_SESSION_MESSAGE:?VEXMORA_WINDOWS_SESSION_MESSAGE must name session_message.exe}
  VW_WININET=${VEXMORA_WINDOWS_WININET_FETCH:?VEXMORA_WINDOWS_WININET_FETCH must name wininet_fetch.exe}
  local file
  for file in "$VW_INSTALLER" "$VW_STANDIN" "$VW_PROBE" "$VW_SESSION_MESSAGE" "$VW_WININET"; do
    [ -f "$file" ] || vx_fail "$file is missing (build the test tree first)"
  done
  vx_require_isolated_settings
  vx_init "$HOME/wine-$1"
  trap vw_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  vw_create_prefix
  vx_start_desktop
  vx_start_page_server
  if [ "$2" = tunnel ]; then
    vx_start_name_server
    vx_start_tunnel_server "$VEXMORA_VPN_PASSWORD"
    VX_PAGE_URL=$VX_NAMED_PAGE_URL
    curl -sS --max-time 5 --noproxy '*' "$VX_PAGE_URL" >/dev/null 2>&1 &&
      vx_fail "$VX_PAGE_HOST resolves on this side: a page by that name would prove nothing"
  fi
  return 0
}

vw_create_prefix() {
  local tool
  for tool in wine wineserver; do
    command -v "$tool" >/dev/null || vx_fail "'$tool' is missing; scripts/install-deps test installs it"
  done
  export WINEPREFIX="$VX_DIR/prefix" WINEARCH=win64 WINEDEBUG=-all
  # No Mono/Gecko prompts, no menu entries or file associations written into the user's HOME.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Wine's server socket lives under TMPDIR; this keeps it inside the work folder.
  mkdir -p "$VX_DIR/tmp"
  export TMPDIR="$VX_DIR/tmp"
  # The Windows program gets Windows' own platform plugin, not the sandbox's offscreen one.
  unset QT_QPA_PLATFORM
  vx_step "Creating a fresh Wine prefix"
  local started=$SECONDS
  timeout 150 wine wineboot -i >"$VX_DIR/wineboot.log" 2>&1 || vx_fail "wineboot failed: $(tail -n 20 "$VX_DIR/wineboot.log")"
  timeout 60 wineserver -w || vx_fail "wineserver did not finish setting up the prefix"
  # One server for the whole test, not one per program.
  wineserver -p
  vx_note "ready after $((SECONDS - started)) s"
}

vw_cleanup() {
  local status=$?
  set +e
  [ "$status" = 0 ] || [ -z "${VW_TRAY_STATE:-}" ] || printf 'tray icon, last look: %s\n' "$VW_TRAY_STATE" >&2
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1
    timeout 20 wineserver -w >/dev/null 2>&1
  fi
  (exit "$status")
  vx_cleanup
}

# vw_unix_path 'C:\x\y': the file's place on this machine's file system.
vw_unix_path() {
  local path=${1#[Cc]:\\}
  printf '%s/drive_c/%s\n' "$WINEPREFIX" "${path//\\//}"
}

# vw_user_dir: the Windows user's profile folder (%USERPROFILE%) on this machine's file system.
vw_user_dir() {
  local dir
  for dir in "$WINEPREFIX"/drive_c/users/*; do
    [ "$(basename "$dir")" = Public ] || { printf '%s\n' "$dir"; return 0; }
  done
  return 1
}

# vw_install: runs the installer silently into VW_INSTALL_DIR and checks what it put there.
vw_install() {
  vx_step "Installing $(basename "$VW_INSTALLER") silently (/S /D=$VW_INSTALL_DIR)"
  timeout 120 wine "$VW_INSTALLER" /S "/D=$VW_INSTALL_DIR" >"$VX_DIR/install.log" 2>&1 ||
    vx_fail "the installer failed: $(tail -n 20 "$VX_DIR/install.log")"
  local dir file
  dir=$(vw_unix_path "$VW_INSTALL_DIR")
  for file in "$VW_EXE" Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll Qt5Network.dll platforms/qwindows.dll \
    styles/qwindowsvistastyle.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll uninstall.exe \
    ss-local.exe licences/ss-local/golang-v2ray-core-dev.txt licences/ss-local/golang-1.19-go.txt; do
    [ -f "$dir/$file" ] || vx_fail "the installer did not install $file into $VW_INSTALL_DIR"
  done
  vx_note "installed into $dir"
}

# vw_put_tunnel_program WINDOWS_DIR: the installed ss-local.exe copied into that folder.
vw_put_tunnel_program() {
  local dir
  dir=$(vw_unix_path "$1")
  mkdir -p "$dir"
  cp "$(vw_unix_path "$VW_INSTALL_DIR")/ss-local.exe" "$dir/ss-local.exe"
}

# vw_tunnel_command_line: the command line of the running ss-local.exe, as Wine shows it in /proc.
vw_tunnel_command_line() {
  local pid
  pid=$(vw_processes ss-local.exe | head -n 1)
  [ -n "$pid" ] || vx_fail "no ss-local.exe runs"
  tr '\0' ' ' <"/proc/$pid/cmdline"
}

# vw_put_standin WINDOWS_DIR: the ss-local.exe stand-in copied into that folder.
vw_put_standin() {
  local dir
  dir=$(vw_unix_path "$1")
  mkdir -p "$dir"
  cp "$VW_STANDIN" "$dir/ss-local.exe"
}

# vw_start_app [VAR=VALUE...] [-- ARGUMENT...]: the installed program on the private display, with
# these variables added to its environment (the stand-in reads VEXMORA_STANDIN from there) and
# these arguments. Its output has Windows line ends (the C runtime's text mode); the logs keep
# plain lines.
vw_start_app() {
  vx_step "Starting $VW_EXE under Wine${*:+ ($*)}"
  local variables=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    variables+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  setpriv --pdeathsig TERM -- env -u DBUS_SESSION_BUS_ADDRESS "${variables[@]}" wine "$VW_INSTALL_DIR\\$VW_EXE" "$@" \
    > >(stdbuf -oL tr -d '\r' >"$VX_APP_LOG") 2> >(stdbuf -oL tr -d '\r' >"$VX_APP_ERR") </dev/null &
  VX_APP_PID=$!
  VX_APP_STATUS=''
}

# vw_processes NAME: PIDs of the live Wine processes of this prefix whose program is NAME.
vw_processes() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$(cat "$entry/comm" 2>/dev/null)" = "$1" ] || continue
    { tr '\0' '\n' <"$entry/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    vx_alive "$pid" && printf '%s\n' "$pid"
  done
  return 0
}

# vw_guarded_program: the Windows PID of the program that a running guard against sudden death
# watches, as the guard's command line names it.
vw_guarded_program() {
  local pid
  for pid in $(vw_processes "$VW_EXE"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 's/.*--death-guard \([0-9][0-9]*\) .*/\1/p'
  done | head -n 1
}

_vw_none_running() { [ -z "$(vw_processes "$1")" ]; }
_vw_running() { [ -n "$(vw_processes "$1")" ]; }

vw_require_no_tunnel() {
  vx_wait_until "$VX_WAIT" "every ss-local.exe to be gone (running: $(vw_processes ss-local.exe | tr '\n' ' '))" \
    _vw_none_running ss-local.exe
}

# vw_reg_value NAME: "TYPE DATA" of a value of the Internet Settings, or "absent".
vw_reg_value() {
  local out
  if out=$(timeout 30 wine reg query "$VW_SETTINGS_KEY" /v "$1" 2>/dev/null | tr -d '\r'); then
    awk -v name="$1" '$1 == name { $1 = ""; sub(/^ +/, ""); print; found = 1 } END { exit !found }' <<<"$out" ||
      echo absent
  else
    echo absent
  fi
}

vw_require_reg_value() {
  local actual
  actual=$(vw_reg_value "$1")
  [ "$actual" = "$2" ] || vx_fail "Internet Settings value $1 reads '$actual', expected '$2'"
  vx_note "$1: $actual"
}

# vw_give_user_proxy_setup: the Internet Settings of a user who has a proxy of their own (switched
# off), a PAC address and exceptions; all of it must be there again, as it was, after every road out.
# It also keeps Wine from changing the settings by reading them: its WinINet writes ProxyEnable=0
# when asked for the connection's flags and finding no ProxyEnable.
vw_give_user_proxy_setup() {
  vx_step "Giving the user a proxy set-up of their own"
  local name type data
  while read -r name type data; do
    timeout 30 wine reg add "$VW_SETTINGS_KEY" /v "$name" /t "$type" /d "$data" /f >/dev/null 2>&1 ||
      vx_fail "reg add $name failed"
  done <<'SETUP'
ProxyEnable REG_DWORD 0
ProxyServer REG_SZ http=proxy.example.org:3128;https=proxy.example.org:3128
ProxyOverride REG_SZ <local>;*.example.org
AutoConfigURL REG_SZ http://wpad.example.org/proxy.pac
SETUP
}

# vw_settings_state FILE: the whole Internet Settings key with its subkeys, as reg export writes it.
vw_settings_state() {
  local exported="$VX_DIR/settings-export.reg"
  rm -f "$exported"
  timeout 30 wine reg export "$VW_SETTINGS_KEY" "$(winepath_w "$exported")" /y >/dev/null 2>&1 ||
    vx_fail "reg export of the Internet Settings failed"
  iconv -f UTF-16LE -t UTF-8 "$exported" | tr -d '\r' | sed '1s/^\xef\xbb\xbf//' >"$1"
}

winepath_w() { printf 'Z:%s\n' "${1//\//\\}"; }

# vw_require_settings_as BEFORE: the Internet Settings as a whole are again what BEFORE recorded.
vw_require_settings_as() {
  local now="$VX_DIR/settings-now.txt"
  vw_settings_state "$now"
  diff -u "$1" "$now" >"$VX_DIR/settings.diff" ||
    vx_fail "the Internet Settings differ from before the connect: $(cat "$VX_DIR/settings.diff")"
  vx_note "the Internet Settings are as before ($(grep -c '^"' "$1") values compared)"
}

# vw_tray_icon: the tray icon Wine's explorer embedded into trayer for the program.
vw_tray_icon() {
  local panel
  for panel in $(xdotool search --onlyvisible --classname '^panel$' 2>/dev/null); do
    xwininfo -tree -id "$panel" 2>/dev/null | awk '/\("explorer\.exe" / { print $1; exit }'
  done | head -n 1
}

# The icon shows the logo's purple gradient: a fair share of its pixels near #6e64c6.
_vw_tray_icon_drawn() {
  local icon share
  icon=$(vw_tray_icon)
  VW_TRAY_STATE="no window of explorer.exe docked in trayer"
  [ -n "$icon" ] || return 1
  VW_TRAY_STATE="window $icon docked, its picture not readable"
  import -window "$icon" "$VX_DIR/tray-probe.png" 2>/dev/null || return 1
  share=$(convert "$VX_DIR/tray-probe.png" -alpha off -fuzz 12% -fill black +opaque '#6e64c6' -fill white \
    -opaque '#6e64c6' -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null) || return 1
  VW_TRAY_STATE="window $icon docked ($(identify -format '%wx%h' "$VX_DIR/tray-probe.png" 2>/dev/null)), share of the logo's purple $share"
  awk -v s="$share" 'BEGIN { exit !(s >= 0.2) }'
}

_vw_tray_icon_docked() {
  VW_TRAY_STATE="no window of explorer.exe docked in trayer"
  [ -n "$(vw_tray_icon)" ]
}

# vw_wait_tray_icon: the program's icon docked in trayer, and its picture checked.
# A Wine difference: Wine's explorer.exe paints a docked icon itself, and in runs of the whole
# suite (other tests busy beside it) it has left the docked window blank for good: trayer's
# background where the logo belongs, 0 % of its colour, nothing an Expose brings back. On Windows
# the shell draws the icon from the handle the program gives it. So the picture is required when
# Wine drew it; when it stays blank, what the program controls is checked instead (the icon decoded
# at its size and handed to the tray, by its own log lines) and the test says so.
vw_wait_tray_icon() {
  VW_TRAY_STATE="not looked at yet"
  vx_wait_until "$VX_WAIT" "the program's tray icon docked in trayer" _vw_tray_icon_docked
  local deadline=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if _vw_tray_icon_drawn; then
      vx_note "tray icon $(vw_tray_icon) shows the logo"
      return 0
    fi
    sleep 0.2
  done
  vx_require_log "[DEBUG] Loaded embedded icon (64x64)"
  vx_require_log "[DEBUG] Tray icon set"
  vx_note "WINE: the tray icon is docked but Wine left it undrawn ($VW_TRAY_STATE); the program decoded it and set it"
}

# vw_fetch_through_front: the test page through the program's HTTP proxy front, as a browser that
# follows the Windows setting asks for it.
vw_fetch_through_front() {
  local body
  body=$(curl -sS --max-time 20 --noproxy '' --proxy "http://127.0.0.1:$VW_FRONT_PORT" "$VX_PAGE_URL") ||
    vx_fail "fetching $VX_PAGE_URL through the HTTP proxy front failed"
  [[ $body == *"$VX_PAGE_TOKEN"* ]] || vx_fail "the page fetched through the front is not the one served: $body"
}

# vw_wininet_fetch: the test page fetched by a Windows program that follows the system proxy
# (WinINet, INTERNET_OPEN_TYPE_PRECONFIG); prints it, or fails with what WinINet said.
vw_wininet_fetch() {
  timeout 60 wine "$VW_WININET" "$VX_PAGE_URL" 2>"$VX_DIR/wininet.err" | tr -d '\r'
}

vw_require_wininet_page() {
  local body
  body=$(vw_wininet_fetch) || vx_fail "WinINet did not fetch $VX_PAGE_URL: $(tr -d '\r' <"$VX_DIR/wininet.err")"
  [[ $body == *"$VX_PAGE_TOKEN"* ]] || vx_fail "WinINet fetched something else: $body"
}

# vw_require_no_page: with the tunnel down, the page comes neither through 127.0.0.1:1080, nor
# through the front, nor to the WinINet program.
vw_require_no_page() {
  local body
  ! body=$(curl -sS --max-time 10 --noproxy '' --socks5-hostname "127.0.0.1:$VX_SOCKS_PORT" "$VX_PAGE_URL" 2>&1) ||
    vx_fail "the page came through 127.0.0.1:$VX_SOCKS_PORT after the disconnect: $body"
  ! body=$(curl -sS --max-time 10 --noproxy '' --proxy "http://127.0.0.1:$VW_FRONT_PORT" "$VX_PAGE_URL" 2>&1) ||
    vx_fail "the page came through the front after the disconnect: $body"
  ! body=$(vw_wininet_fetch) || vx_fail "WinINet fetched the page after the disconnect: $body"
  vx_note "no page through either port or to WinINet: $(tr -d '\r' <"$VX_DIR/wininet.err")"
}

# vw_standin_report FILE KEY: a line the stand-in wrote about itself at start.
vw_standin_report() { sed -n "s/^$2=//p" "$1" | tr -d '\r'; }

# vw_forget_wininet_write BEFORE: takes back what Wine's WinINet wrote, when BEFORE (a record of
# vw_settings_state) had no ProxyEnable. A Wine difference: its WinINet writes ProxyEnable 0 when
# it loads its settings and finds none (Windows' leaves the value absent), so the WinINet program
# asking with the proxy off changed a fresh profile's settings; what the program puts back later
# must still be compared with the profile as it was.
vw_forget_wininet_write() {
  local before=$1 now
  now=$(vw_reg_value ProxyEnable)
  grep -q '"ProxyEnable"' "$before" && return 0
  [ "$now" != absent ] || return 0
  [ "$now" = "REG_DWORD 0x0" ] || vx_fail "ProxyEnable reads '$now' after the WinINet program ran"
  timeout 30 wine reg delete "$VW_SETTINGS_KEY" /v ProxyEnable /f >/dev/null 2>&1 || vx_fail "reg delete ProxyEnable failed"
  vx_note "WINE: its WinINet wrote ProxyEnable 0 on finding none; taken back"
}

# vw_require_private_configuration: ss-config.json holds the password: its access list names the
# user alone.
vw_require_private_configuration() {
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

# vw_uninstall: the silent uninstaller removes what the installer put there and leaves the user's data.
vw_uninstall() {
  vx_step "Uninstalling silently"
  local dir data
  dir=$(vw_unix_path "$VW_INSTALL_DIR")
  data="$(vw_user_dir)/.vexmora-vpn"
  # The uninstaller copies itself away and returns at once; its copy does the work.
  timeout 60 wine "$VW_INSTALL_DIR\\uninstall.exe" /S >"$VX_DIR/uninstall.log" 2>&1 ||
    vx_fail "the uninstaller failed: $(cat "$VX_DIR/uninstall.log")"
  vx_wait_until "$VX_WAIT" "the program to be removed" test ! -e "$dir/$VW_EXE"
  timeout 60 wineserver -w || true
  [ ! -e "$dir" ] || vx_fail "after uninstalling, $VW_INSTALL_DIR is still there, holding: $(cd "$dir" && find . | sort | tr '\n' ' ')"
  [ ! -e "$(vw_unix_path "$VW_START_MENU_ENTRY")" ] || vx_fail "the Start-menu entry is still there"
  ! timeout 30 wine reg query "$VW_UNINSTALL_KEY" >/dev/null 2>&1 || vx_fail "$VW_UNINSTALL_KEY is still there"
  [ -f "$data/ss-config.json" ] || vx_fail "the uninstaller removed the user's data in $data"
  vx_note "removed, the bundled ss-local.exe and its licences too; the user's $data stays"
}
