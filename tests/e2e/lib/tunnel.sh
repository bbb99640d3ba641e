# shellcheck shell=bash
# The far end of the tunnel, for tests/e2e/lib.sh: ss-server on loopback with this run's password,
# a page served on loopback, and that page fetched through the program's SOCKS5 port.

_vx_support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../support" && pwd)

vx_json_string() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  printf '"%s"' "$text"
}

# vx_start_tunnel_server PASSWORD [SS-SERVER OPTION...]: ss-server on 127.0.0.1:17943 with the cipher
# VX_METHOD, resolving through the name server of vx_start_name_server when one runs. With
# VX_TUNNEL_HOSTS, ss-server resolves names through that hosts file of its own
# (tests/support/with-hosts), which nothing on this side reads. The password goes through a private
# file, never the command line or the output.
vx_start_tunnel_server() {
  local password=$1
  shift
  vx_step "Starting the tunnel server (ss-server on 127.0.0.1:$VX_TUNNEL_PORT)"
  local config="$VX_DIR/ss-server.json"
  (
    umask 077
    printf '{"server": "127.0.0.1", "server_port": %s, "password": %s, "method": "%s", "timeout": 60}\n' \
      "$VX_TUNNEL_PORT" "$(vx_json_string "$password")" "$VX_METHOD" >"$config"
  )
  local launcher=() resolver=()
  [ -z "$VX_TUNNEL_HOSTS" ] || launcher=("$(dirname "${BASH_SOURCE[0]}")/../../support/with-hosts" "$VX_TUNNEL_HOSTS")
  [ -z "$VX_NAME_SERVER_PORT" ] || resolver=(-d "127.0.0.1:$VX_NAME_SERVER_PORT")
  vx_spawn ss-server "$VX_DIR/ss-server.log" "${launcher[@]}" ss-server -c "$config" "${resolver[@]}" "$@"
  vx_wait_until "$VX_WAIT" "ss-server to listen on port $VX_TUNNEL_PORT" \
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
  vx_wait_until "$VX_WAIT" "the page server to report its port" \
    vx_while_alive "$VX_LAST_PID" http.server "$VX_DIR/http.log" vx_page_server_port
  VX_PAGE_URL="http://127.0.0.1:$(vx_page_server_port)/index.html"
}

# vx_start_name_server: a DNS server on loopback that alone knows VX_PAGE_HOST (as 127.0.0.1), for
# ss-server (start it first); sets VX_NAMED_PAGE_URL, the page of vx_start_page_server under that
# name, which only the tunnel's far side can resolve.
VX_PAGE_HOST=page.vexmora.test
VX_NAME_SERVER_PORT=''
VX_NAMED_PAGE_URL=''
vx_start_name_server() {
  local log="$VX_DIR/name-server.log"
  vx_spawn name-server "$log" python3 -u "$_vx_support_dir/name_server.py" "$VX_PAGE_HOST" 127.0.0.1
  vx_wait_until "$VX_WAIT" "the name server to report its port" \
    vx_while_alive "$VX_LAST_PID" name-server "$log" grep -q '^PORT ' "$log"
  VX_NAME_SERVER_PORT=$(sed -n 's/^PORT //p' "$log")
  VX_NAMED_PAGE_URL="http://$VX_PAGE_HOST:$(vx_page_server_port)/index.html"
}

# vx_names_asked: how often the tunnel's far side asked the name server for the page's host.
vx_names_asked() { grep -c "^ASKED $VX_PAGE_HOST " "$VX_DIR/name-server.log" || true; }

# vx_fetch_through_tunnel: prints the page fetched through the program's SOCKS5 port; fails when the
# page does not come back whole.
vx_fetch_through_tunnel() {
  local body
  body=$(curl -sS --max-time "$VX_WAIT" --noproxy '' --socks5-hostname "127.0.0.1:$VX_SOCKS_PORT" "$VX_PAGE_URL") ||
    vx_fail "fetching $VX_PAGE_URL through the tunnel failed"
  [[ $body == *"$VX_PAGE_TOKEN"* ]] || vx_fail "the page fetched through the tunnel is not the one served: $body"
  printf '%s\n' "$body"
}
