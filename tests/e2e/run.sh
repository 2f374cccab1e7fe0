#!/bin/bash
# Runs one end-to-end test file under Xvfb (1920x1080) with a private session
# bus and a private home with its own XDG folders and data folder:
#   run.sh <test file> <program> <artifacts folder>
# The test file reads VL_E2E_BINARY, VL_E2E_ARTIFACTS and VL_E2E_WORK; the
# program keeps its database in VL_DATA_DIR, a folder outside the
# application data folder, so that only the set-up step opens it to the
# asset protocol.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../shell_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    for tool in node WebKitWebDriver; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
    done
    [[ -d "$HERE/node_modules/selenium-webdriver" ]] ||
        fail "tests/e2e/node_modules is missing: the e2e.npm_ci test installs it"
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$2" "$3" "$WORK"
    exit $?
fi
TEST=$2 BIN=$3 ARTIFACTS=$4 WORK=$5

export VL_E2E_BINARY=$BIN VL_E2E_ARTIFACTS=$ARTIFACTS VL_E2E_WORK=$WORK
export VL_DATA_DIR="$WORK/vl-data"
# The file chooser and other GTK settings stay in memory.
export GSETTINGS_BACKEND=memory
node --test "$TEST"
rc=$?
if [[ $rc != 0 && -s "$WORK/webdriver.log" ]]; then
    echo "--- WebKitWebDriver and program output (last lines) ---" >&2
    tail -n 60 "$WORK/webdriver.log" >&2
fi
exit $rc
