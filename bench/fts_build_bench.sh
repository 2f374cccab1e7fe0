#!/bin/bash
# The first start of velmora-testpages (the program with the test page) on
# a 100,000-note library of the previous form (notes_fts without prefix
# indexes), under Xvfb with a private session bus and home, driven through
# WebDriver (fts_build_bench.mjs): the time from the launch to the window's
# page, from there to the first answer of a command that needs the
# application state, the searches' times and answers while the new table is
# built and after it is in place, and the build time the program logs. Each
# run starts from a fresh copy of the library. Installs the WebDriver client
# of tests/e2e first when it is missing.
#   fts_build_bench.sh <build folder> [<velmora-testpages binary>]
# The second argument measures another build of the program (an older one
# for a before-and-after figure) on the same library.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
source "$ROOT/tests/shell_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    BUILD=$(cd "${1:-build}" && pwd) || fail "usage: fts_build_bench.sh <build folder> [<binary>]"
    BIN=${2:-$BUILD/tests/e2e/velmora-testpages}
    [[ -x "$BIN" && -x "$BUILD/bench/db_bench" ]] ||
        fail "build velmora-testpages and db_bench first"
    BIN="$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")"
    . "$HERE/large_db.sh"
    PREVIOUS=$(large_db_previous_form "$BUILD") || fail "the previous form could not be made"
    bash "$ROOT/tests/e2e/npm_ci.sh" >/dev/null ||
        fail "the WebDriver client of tests/e2e could not be installed"
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$BIN" "$PREVIOUS" "$WORK" 2>&1 |
        grep -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
    exit "${PIPESTATUS[0]}"
fi
BIN=$2 PREVIOUS=$3 WORK=$4

export VL_E2E_BINARY=$BIN VL_E2E_WORK=$WORK VL_E2E_ARTIFACTS="$WORK/artifacts"
export FTS_BENCH_LIBRARY=$PREVIOUS
export GSETTINGS_BACKEND=memory
node "$HERE/fts_build_bench.mjs"
