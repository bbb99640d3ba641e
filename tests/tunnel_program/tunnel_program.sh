#!/usr/bin/env bash
# The Windows tunnel program (windows/ss-local), built for Linux, against shadowsocks-libev's real
# ss-server on loopback, so that a fault shows here before Wine. It is started as the Windows program
# starts it (`ss-local -c FILE`, the file written as it writes it, with CRLF line ends).
#
# Usage: tunnel_program.sh PATH/TO/ss-local SCENARIO   (inside tests/support/isolated-run)
#   traffic  each cipher: a page by a name only the far side resolves, by an IPv4 and an IPv6
#            address, a datagram through UDP ASSOCIATE; nothing written while it works; SIGTERM ends
#            it with status 0
#   refused  a wrong password carries nothing; a configuration it cannot use ends it at once with
#            status 1 and one line on standard error saying why, and it never listens
set -euo pipefail
program=${1:?usage: tunnel_program.sh PATH/TO/ss-local traffic|refused}
scenario=${2:?usage: tunnel_program.sh PATH/TO/ss-local traffic|refused}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib.sh"

[ -x "$program" ] || vx_fail "$program is missing (build the tunnel_program_linux target)"
vx_init "$HOME/tunnel-program-$scenario"
trap vx_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
vx_require_free_ports "$VX_TUNNEL_PORT" "$VX_SOCKS_PORT"
vx_start_page_server
vx_start_name_server

CLIENT_LOG="$VX_DIR/ss-local.log"
CLIENT_ERR="$VX_DIR/ss-local.err"
CLIENT_PID=''

# write_config FILE PASSWORD METHOD [EXTRA_MEMBER]: the members the program writes, in its layout.
write_config() {
  local members=(
    '"server": "127.0.0.1"' "\"server_port\": $VX_TUNNEL_PORT" '"local_address": "127.0.0.1"'
    "\"local_port\": $VX_SOCKS_PORT" "\"password\": $(vx_json_string "$2")" "\"method\": \"$3\""
    '"timeout": 300')
  [ -z "${4:-}" ] || members+=("$4")
  local IFS=$'\n'
  printf '{\r\n%s\r\n}' "$(printf '  %s,\r\n' "${members[@]}" | sed '$ s/,\r$//')" >"$1"
}

start_client() {
  setpriv --pdeathsig TERM -- "$program" -c "$1" >"$CLIENT_LOG" 2>"$CLIENT_ERR" </dev/null &
  CLIENT_PID=$!
  VX_PIDS+=("$CLIENT_PID")
  VX_NAMES+=(ss-local)
  vx_wait_until "$VX_WAIT" "ss-local to listen on $VX_SOCKS_PORT" \
    vx_while_alive "$CLIENT_PID" ss-local "$CLIENT_ERR" vx_port_listening "$VX_SOCKS_PORT"
}

# fetch SOCKS_OPTION URL: the page through the tunnel; fails when the served page does not come.
fetch() {
  local body
  body=$(curl -sS --max-time "$VX_WAIT" --noproxy '' "$1" "127.0.0.1:$VX_SOCKS_PORT" "$2" 2>&1) ||
    vx_fail "fetching $2 ($1) through the tunnel failed: $body"
  [[ $body == *"$VX_PAGE_TOKEN"* ]] || vx_fail "$2 came back as something else: $body"
}

# start_ipv6_page_server: the page served on [::1] too, at PAGE6_URL.
PAGE6_URL=''
start_ipv6_page_server() {
  local log="$VX_DIR/http6.log"
  vx_spawn http6.server "$log" python3 -u -m http.server --bind ::1 --directory "$VX_DIR/page" 0
  vx_wait_until "$VX_WAIT" "the IPv6 page server" vx_while_alive "$VX_LAST_PID" http6.server "$log" \
    grep -q 'Serving HTTP on :: port\|Serving HTTP on ::1 port' "$log"
  PAGE6_URL="http://[::1]:$(grep -o 'port [0-9]*' "$log" | head -n 1 | cut -d' ' -f2)/index.html"
}

scenario_traffic() {
  local method asked config="$VX_DIR/ss-config.json"
  start_ipv6_page_server
  if curl -sS --max-time 5 --noproxy '*' "$VX_NAMED_PAGE_URL" >/dev/null 2>&1; then
    vx_fail "$VX_PAGE_HOST resolves on this side: a page by that name would prove nothing"
  fi
  for method in chacha20-ietf-poly1305 aes-256-gcm aes-128-gcm; do
    vx_step "$method"
    VX_METHOD=$method vx_start_tunnel_server "tunnel password for $method" -u
    write_config "$config" "tunnel password for $method" "$method"
    start_client "$config"
    asked=$(vx_names_asked)
    fetch --socks5-hostname "$VX_NAMED_PAGE_URL"
    [ "$(vx_names_asked)" -gt "$asked" ] || vx_fail "the far side did not ask the name server for $VX_PAGE_HOST"
    fetch --socks5 "$VX_PAGE_URL"
    fetch --socks5 "$PAGE6_URL"
    python3 "$here/udp_through_socks.py" "$VX_SOCKS_PORT" >"$VX_DIR/udp.log" 2>&1 ||
      vx_fail "no datagram came back through UDP ASSOCIATE: $(cat "$VX_DIR/udp.log")"
    vx_note "a page by name, by 127.0.0.1 and by [::1], and a datagram, through $method"
    kill -TERM "$CLIENT_PID"
    local status=0
    wait "$CLIENT_PID" || status=$?
    [ "$status" = 0 ] || vx_fail "ss-local ended with status $status on SIGTERM"
    [ ! -s "$CLIENT_LOG" ] && [ ! -s "$CLIENT_ERR" ] ||
      vx_fail "ss-local wrote while working: $(cat "$CLIENT_LOG" "$CLIENT_ERR")"
    vx_stop_helper ss-server
  done
}

# refused_config DESCRIPTION EXPECTED_LINE [write_config ARGUMENTS... | -- FILE_TEXT]: the program
# ends by itself with status 1, writing exactly EXPECTED_LINE, and never listens.
refused_config() {
  local what=$1 expected=$2 config="$VX_DIR/refused.json"
  shift 2
  if [ "$1" = -- ]; then printf '%s' "$2" >"$config"; else write_config "$config" "$@"; fi
  local status=0
  timeout "$VX_WAIT" "$program" -c "$config" >"$CLIENT_LOG" 2>"$CLIENT_ERR" </dev/null || status=$?
  [ "$status" = 1 ] || vx_fail "$what: status $status, expected 1 ($(cat "$CLIENT_ERR"))"
  [ "$(cat "$CLIENT_ERR")" = "${expected//@FILE@/$config}" ] ||
    vx_fail "$what: said \"$(cat "$CLIENT_ERR")\", expected \"${expected//@FILE@/$config}\""
  [ ! -s "$CLIENT_LOG" ] || vx_fail "$what: wrote on standard output: $(cat "$CLIENT_LOG")"
  ! vx_port_listening "$VX_SOCKS_PORT" || vx_fail "$what: something listens on $VX_SOCKS_PORT"
  vx_note "$what: $(cat "$CLIENT_ERR")"
}

scenario_refused() {
  local config="$VX_DIR/ss-config.json"
  vx_step "A wrong password"
  vx_start_tunnel_server "the server's password"
  write_config "$config" "not the server's password" "$VX_METHOD"
  start_client "$config"
  local body
  if body=$(curl -sS --max-time 8 --noproxy "" --socks5-hostname "127.0.0.1:$VX_SOCKS_PORT" "$VX_NAMED_PAGE_URL" 2>&1); then
    vx_fail "a page came through with a wrong password: $body"
  fi
  [[ $body != *"$VX_PAGE_TOKEN"* ]] || vx_fail "the page came through with a wrong password"
  [ "$(vx_names_asked)" = 0 ] || vx_fail "the server resolved a name for a client with a wrong password"
  vx_note "curl: $body"
  vx_stop_helper ss-local
  vx_stop_helper ss-server

  vx_step "Configurations it cannot use"
  local supported='supported: chacha20-ietf-poly1305, aes-256-gcm, aes-128-gcm'
  refused_config "another cipher" "ss-local: @FILE@: cipher \"rc4-md5\" is not supported ($supported)" \
    password rc4-md5
  refused_config "a stream cipher of shadowsocks-libev" \
    "ss-local: @FILE@: cipher \"chacha20-ietf\" is not supported ($supported)" password chacha20-ietf
  refused_config "a plugin" 'ss-local: @FILE@: plugins are not supported (plugin "obfs-local")' \
    password "$VX_METHOD" '"plugin": "obfs-local"'
  refused_config "no method" "ss-local: @FILE@: method is missing ($supported)" -- \
    '{"server": "127.0.0.1", "server_port": 17943, "local_port": 1080, "password": "p"}'
  refused_config "no password" "ss-local: @FILE@: password is missing" -- \
    '{"server": "127.0.0.1", "server_port": 17943, "local_port": 1080, "method": "aes-256-gcm"}'
  refused_config "a port out of range" "ss-local: @FILE@: server_port 70000 is not a port (1 to 65535)" -- \
    '{"server": "127.0.0.1", "server_port": 70000, "local_port": 1080, "password": "p", "method": "aes-256-gcm"}'
  refused_config "a port as text" \
    "ss-local: @FILE@: not a JSON object with ss-local's members: json: cannot unmarshal string into Go struct field tunnelConfig.local_port of type int" -- \
    '{"server": "127.0.0.1", "server_port": 17943, "local_port": "1080", "password": "p", "method": "aes-256-gcm"}'
  refused_config "a cut-off file" "ss-local: @FILE@: not a JSON object with ss-local's members: unexpected EOF" -- \
    '{"server": "127.0.0.1", "server_port": 17943,'
  rm -f "$VX_DIR/missing.json"
  local status=0
  "$program" -c "$VX_DIR/missing.json" >"$CLIENT_LOG" 2>"$CLIENT_ERR" </dev/null || status=$?
  [ "$status" = 1 ] && grep -qxF "ss-local: cannot read the configuration: open $VX_DIR/missing.json: no such file or directory" "$CLIENT_ERR" ||
    vx_fail "a missing file: status $status, $(cat "$CLIENT_ERR")"

  vx_step "The SOCKS5 port taken"
  vx_spawn holder "$VX_DIR/holder.log" python3 -c \
    "import socket,time; s=socket.socket(); s.bind(('127.0.0.1', $VX_SOCKS_PORT)); s.listen(); time.sleep(300)"
  vx_wait_until "$VX_WAIT" "the port to be taken" vx_port_listening "$VX_SOCKS_PORT"
  write_config "$config" password "$VX_METHOD"
  status=0
  timeout "$VX_WAIT" "$program" -c "$config" >"$CLIENT_LOG" 2>"$CLIENT_ERR" </dev/null || status=$?
  [ "$status" = 1 ] && grep -q "^ss-local: cannot start the tunnel on 127.0.0.1:$VX_SOCKS_PORT: .*address already in use" "$CLIENT_ERR" ||
    vx_fail "a taken port: status $status, $(cat "$CLIENT_ERR")"
  vx_note "$(head -c 300 "$CLIENT_ERR")"
}

case $scenario in
  traffic) scenario_traffic ;;
  refused) scenario_refused ;;
  *) vx_fail "unknown scenario: $scenario" ;;
esac
vx_step "Passed: $scenario"
