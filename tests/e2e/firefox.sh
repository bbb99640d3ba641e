#!/usr/bin/env bash
# Firefox follows the desktop's proxy setting through the tunnel. Debian's firefox-esr, headless with
# a fresh profile set to the system's proxy settings (network.proxy.type 5, its default on Linux),
# asks for a page under a name that only the tunnel's far side can resolve (ss-server reads a hosts
# file of its own): while connected the page comes, through the GNOME http and https keys that point
# at the HTTP front (to a SOCKS proxy Firefox speaks SOCKS4a, which ss-local does not answer);
# before the connect and after the disconnect it cannot come.
#
# Usage: firefox.sh   (inside tests/support/isolated-run; VEXMORA_BINARY names the program)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=${VEXMORA_BINARY:?VEXMORA_BINARY must name the program}
firefox=$(command -v firefox-esr || true)
[ -n "$firefox" ] || vx_fail "firefox-esr is missing (scripts/install-deps test installs it)"

FAR_NAME=far-side-only.test
VX_TUNNEL_HOSTS="$HOME/far-side-hosts"
printf '127.0.0.1 %s\n' "$FAR_NAME" >"$VX_TUNNEL_HOSTS"
vx_e2e_begin "firefox"
vx_start_page_server
page_port=$(vx_page_server_port)
getent hosts "$FAR_NAME" >/dev/null && vx_fail "$FAR_NAME resolves on this side; this test would prove nothing"

# firefox_asks NAME SECONDS: Firefox, with a profile of its own, loads http://FAR_NAME:PORT/NAME.html
# for up to SECONDS; succeeds when the page server was asked for it. Through the tunnel the page
# comes in a second or two; a page that cannot come leaves headless Firefox's screenshot waiting
# until it is stopped.
firefox_asks() {
  local name=$1 seconds=$2 profile="$VX_DIR/profile-$1"
  printf '<html><body>%s</body></html>\n' "$name" >"$VX_DIR/page/$name.html"
  mkdir -p "$profile"
  cat >"$profile/user.js" <<'PREFS'
user_pref("network.proxy.type", 5);
user_pref("network.trr.mode", 5);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
PREFS
  vx_step "Firefox asks for http://$FAR_NAME:$page_port/$name.html"
  local started=$SECONDS
  timeout "$seconds" env MOZ_HEADLESS=1 XDG_CURRENT_DESKTOP=GNOME "$firefox" --headless --no-remote --profile "$profile" \
    --screenshot "$VX_DIR/$name.png" "http://$FAR_NAME:$page_port/$name.html" >"$VX_DIR/firefox-$name.log" 2>&1 ||
    vx_note "firefox ended with status $?"
  vx_note "firefox took $((SECONDS - started)) s"
  grep -q "GET [^ ]*/$name.html" "$VX_DIR/http.log"
}

vx_start_app "$binary"
window=$(vx_wait_window)
vx_require_proxy "$VX_PROXY_OFF"
# Two checks that the page does not come, so fixed windows of 20 s each.
firefox_asks before 20 && vx_fail "the page came before the connect: the name resolves without the tunnel"

vx_step "Connecting with the button"
vx_click_button "$window"
vx_require_connected
for schema in org.gnome.system.proxy.http org.gnome.system.proxy.https; do
  keys="$(gsettings get "$schema" host) $(gsettings get "$schema" port)"
  [ "$keys" = "'127.0.0.1' 1081" ] || vx_fail "$schema reads $keys, not the HTTP front '127.0.0.1' 1081"
done
firefox_asks connected 90 || vx_fail "Firefox did not load the page through the tunnel: $(tail -n 5 "$VX_DIR/firefox-connected.log")"
vx_note "the page came through the tunnel"

vx_step "Disconnecting with the button"
vx_click_button "$window"
vx_wait_log "$VX_DISABLED_LINE"
vx_require_proxy "$VX_PROXY_OFF"
firefox_asks after 20 && vx_fail "the page came after the disconnect"

vx_step "SIGTERM"
kill -TERM "$VX_APP_PID"
vx_wait_app_exit "$VX_WAIT"
vx_require_clean_end
vx_step "Firefox loaded the far side's page only while connected"
