#!/bin/bash
# Large command answers on their way into the page (answer_bench.mjs): the
# program's get_note of a 100 MiB note and list_notes of its page, through
# velmora-testpages' window under WebDriver, beside a bare WebKitGTK page
# receiving the same bytes each way a page can (answer_bench --bare), and a
# small command's time while the large answer travels. The sides alternate
# in each round, under Xvfb with a private session bus and home. Installs the
# WebDriver client of tests/e2e first when it is missing.
#   answer_bench.sh <build folder> [<velmora-testpages binary> ...]
# Further binaries (an older build, for a before-and-after figure) take
# their turn in each round after the build folder's own.
#   ANSWER_BENCH_MIB (100)   the large note's size
#   ANSWER_BENCH_ROUNDS (3)  rounds
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
source "$ROOT/tests/shell_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    BUILD=$(cd "${1:-build}" && pwd) || fail "usage: answer_bench.sh <build folder> [<binary> ...]"
    shift
    TOOL=$BUILD/bench/answer_bench
    BINARIES=("$BUILD/tests/e2e/velmora-testpages" "$@")
    [[ -x "$TOOL" ]] || fail "build answer_bench first"
    for bin in "${BINARIES[@]}"; do
        [[ -x "$bin" ]] || fail "$bin is not built"
    done
    bash "$ROOT/tests/e2e/npm_ci.sh" >/dev/null ||
        fail "the WebDriver client of tests/e2e could not be installed"
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    "$TOOL" --prepare "$WORK/prepared" "${ANSWER_BENCH_MIB:-100}" >"$WORK/prepare.log" 2>&1 ||
        fail "the library could not be made: $(tail -n 5 "$WORK/prepare.log")"
    ABSOLUTE=()
    for bin in "${BINARIES[@]}"; do ABSOLUTE+=("$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"); done
    rerun_in_x_session "$TOOL" "$WORK" "${ABSOLUTE[@]}" 2>&1 |
        grep -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
    exit "${PIPESTATUS[0]}"
fi
TOOL=$2 WORK=$3
shift 3

export ANSWER_BENCH_TOOL=$TOOL ANSWER_BENCH_DIR="$WORK/prepared"
export ANSWER_BENCH_BINARIES
ANSWER_BENCH_BINARIES=$(printf '%s\n' "$@")
export VL_E2E_BINARY=$1 VL_E2E_WORK=$WORK VL_E2E_ARTIFACTS="$WORK/artifacts"
export GSETTINGS_BACKEND=memory
node "$HERE/answer_bench.mjs"
