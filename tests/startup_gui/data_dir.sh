#!/bin/bash
# Where the data directory comes from, as the set-up step logs it: VL_DATA_DIR
# (spaces around it ignored), portable.txt beside a copy of the program, the
# pointer file data_dir.txt in the default data folder, and the default data
# folder itself. The discovery file stays in the default data folder and
# names the database in use. A migration marker that failed before, or a
# finished one, is left as it is and starts no migration.
#   data_dir.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$WORK"
    exit $?
fi
BIN=$2 WORK=$3
APP_HOME="$XDG_DATA_HOME/com.orvane.vl"
trap stop_app EXIT
ORIGINAL_BIN=$BIN

# Runs one start and checks the data directory and its source.
#   check_start <name> <expected dir> <source>
check_start() {
    local name=$1 dir=$2 source=$3
    start_app "$name"
    wait_started "$name"
    stop_app
    expect_logged "$name" "[data_dir] 当前数据根: $dir (source=$source)"
    [[ -f "$dir/app.db" ]] || fail "$name: no database in $dir"
    grep -qF "\"dbPath\": \"$dir/app.db\"" "$APP_HOME/vl-mcp.json" ||
        fail "$name: vl-mcp.json does not name $dir/app.db"
}

export VL_DATA_DIR="  $WORK/env dir  "
check_start env "$WORK/env dir" Env
unset VL_DATA_DIR

mkdir -p "$WORK/portable"
cp "$ORIGINAL_BIN" "$WORK/portable/velmora"
: >"$WORK/portable/portable.txt"
BIN="$WORK/portable/velmora"
check_start portable "$WORK/portable/data" Portable
BIN=$ORIGINAL_BIN

mkdir -p "$WORK/pointed"
printf '\n  %s  \n' "$WORK/pointed" >"$APP_HOME/data_dir.txt"
check_start pointer "$WORK/pointed" Pointer
rm "$APP_HOME/data_dir.txt"

cat >"$APP_HOME/migration.json" <<JSON
{"from": "$APP_HOME", "to": "$WORK/elsewhere", "status": "crashed",
 "started_at": "2024-01-01 10:00:00", "updated_at": "2024-01-01 10:00:00"}
JSON
check_start default "$APP_HOME" Default
logged default "[migration]" && fail "a crashed migration was run again"
[[ -f "$APP_HOME/migration.json" && ! -e "$WORK/elsewhere" ]] || fail "the migration marker was acted on"

sed -i 's/"crashed"/"done"/' "$APP_HOME/migration.json"
check_start done "$APP_HOME" Default
logged done "[migration]" && fail "a finished migration was reported"
echo "ok: data directory sources"
