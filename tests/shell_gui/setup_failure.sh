#!/bin/bash
# A set-up step that fails (the database cannot be opened: its path is a
# folder) ends the program with a failure status and the database error on
# standard error; it never runs on as if it had started.
#   setup_failure.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$WORK"
    exit $?
fi
BIN=$2 WORK=$3

export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR/app.db"
timeout 60 "$BIN" >"$WORK/stdout.log" 2>"$WORK/stderr.log"
rc=$?
[[ $rc != 124 ]] || fail "the program kept running after the failed set-up step"
[[ $rc != 0 ]] || fail "the program ended with status 0"
grep -qF "unable to open database file" "$WORK/stderr.log" ||
    fail "the database error is not on standard error: $(cat "$WORK/stderr.log")"
echo "ok: ended with status $rc"
