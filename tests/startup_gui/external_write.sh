#!/bin/bash
# A write by another program (the sqlite3 command-line tool on app_config)
# makes the running program tell the UI (db:external-changed) within a few
# seconds; the program's own writes at start never do. The watcher takes its
# first reading before the start is logged as done, so a write after that
# line is always seen, and the report for it is the only one.
#   external_write.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$WORK"
    exit $?
fi
BIN=$2 WORK=$3
trap stop_app EXIT
export VL_DATA_DIR="$WORK/data-dir"

start_app app
wait_started app
logged app "[db-watch]" && fail "the program's own writes were reported as external"

sql "$VL_DATA_DIR/app.db" "INSERT OR REPLACE INTO app_config (key, value) VALUES ('vl_test', 'x')"
changed() { logged app "[db-watch] 数据库被其他连接改动"; }
wait_for 60 changed || fail "no db:external-changed after the external write"
[[ $(grep -c -F "[db-watch]" "$WORK/app.out") == 1 ]] ||
    fail "the program's own writes were reported as external, or one write more than once"
echo "ok: external write"
