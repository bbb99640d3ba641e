# shellcheck shell=bash
# Shared pieces of the end-to-end tests and of scripts/run and scripts/screenshots, kept under
# tests/e2e/lib/ and sourced here, so that one `source` of this file still brings them all.
#
# Source it from bash with `set -euo pipefail`, call vx_init once, then `trap vx_cleanup EXIT`.
# Everything runs against the settings store of the current environment: callers make sure it is an
# isolated one (vx_require_isolated_settings).

# shellcheck source=tests/e2e/lib/desktop.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/desktop.sh"
