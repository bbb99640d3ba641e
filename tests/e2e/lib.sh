# shellcheck shell=bash
# Shared pieces of the end-to-end tests, of scripts/run and scripts/screenshots, of the benchmarks,
# the packaging test and the Wine tests: a private X desktop (Xvfb, openbox, trayer), a loopback
# tunnel server, the program itself, its window, button and tray icon, waits that poll for a
# condition, checks, and a cleanup that stops everything started here. They live in tests/e2e/lib/,
# one file a concern; this file sources them all, so that one `source` brings every piece (they call
# each other, and the cleanup needs them all).
#
# Source it from bash with `set -euo pipefail`, call vx_init once, then `trap vx_cleanup EXIT`.
# Everything runs against the settings store of the current environment: callers make sure it is an
# isolated one (vx_require_isolated_settings).

_vx_lib=$(dirname "${BASH_SOURCE[0]}")/lib
# shellcheck source=tests/e2e/lib/base.sh
. "$_vx_lib/base.sh"      # names and ports, the run's state, messages, building, start and cleanup
# shellcheck source=tests/e2e/lib/processes.sh
. "$_vx_lib/processes.sh" # processes, waits, helpers in the background, listening ports
# shellcheck source=tests/e2e/lib/desktop.sh
. "$_vx_lib/desktop.sh"   # Xvfb, openbox, trayer, windows, the tray icon, menus, pixels
# shellcheck source=tests/e2e/lib/tunnel.sh
. "$_vx_lib/tunnel.sh"    # ss-server, the page served on loopback, fetches through the tunnel
# shellcheck source=tests/e2e/lib/program.sh
. "$_vx_lib/program.sh"   # the program started and ended, its log, its ss-local processes
# shellcheck source=tests/e2e/lib/button.sh
. "$_vx_lib/button.sh"    # the big button found, waited for and clicked
# shellcheck source=tests/e2e/lib/checks.sh
. "$_vx_lib/checks.sh"    # the checks of the tests: log lines, tunnel gone, proxy, connected, clean end
unset _vx_lib
