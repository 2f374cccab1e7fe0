#!/bin/bash
# The shell benchmark (shell_bench.mjs) under Xvfb with a private session bus
# and a private home; installs the WebDriver client of tests/e2e first when
# it is missing.
#   shell_bench.sh <velmora-testpages binary>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
source "$ROOT/tests/shell_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    [[ -x "${1:-}" ]] || fail "usage: shell_bench.sh <velmora-testpages binary>"
    bash "$ROOT/tests/e2e/npm_ci.sh" >/dev/null ||
        fail "the WebDriver client of tests/e2e could not be installed"
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    # The session bus and the accessibility bus it starts talk on standard
    # error; only the figures and real errors are of interest.
    rerun_in_x_session "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" "$WORK" 2>&1 |
        grep -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
    exit "${PIPESTATUS[0]}"
fi
BIN=$2 WORK=$3

export VL_E2E_BINARY=$BIN VL_E2E_WORK=$WORK VL_E2E_ARTIFACTS="$WORK/artifacts"
export GSETTINGS_BACKEND=memory
node "$HERE/shell_bench.mjs"
