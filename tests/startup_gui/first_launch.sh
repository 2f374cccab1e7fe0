#!/bin/bash
# A first launch with VL_DATA_DIR: the database is created at schema version
# 73 in that directory, the discovery file vl-mcp.json (its exact content)
# is written atomically into the default data folder, not beside the
# database, and the main window shows. A launch file is handed to the UI.
#   first_launch.sh <velmora binary>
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

export VL_DATA_DIR="$WORK/notes data"
start_app first "$WORK/Plan.MD"
wait_started first

[[ "$(sql "$VL_DATA_DIR/app.db" 'PRAGMA user_version')" == 73 ]] ||
    fail "app.db is not at version 73"
expect_logged first "[data_dir] 当前数据根: $VL_DATA_DIR (source=Env)"
expect_logged first "数据库初始化完成: $VL_DATA_DIR/app.db"
expect_logged first "[launch] 启动参数带入 md: $WORK/Plan.MD"
for dir in vl_assets/images vl_assets/attachments pdfs sources; do
    [[ -d "$VL_DATA_DIR/$dir" ]] || fail "no folder $dir in the data directory"
done

sidecar=null
for candidate in "$(dirname "$BIN")/vl-mcp" "$(dirname "$BIN")/vl-mcp-x86_64-unknown-linux-gnu"; do
    if [[ -e "$candidate" ]]; then
        sidecar="\"$candidate\""
        break
    fi
done
expected=$(printf '{\n  "version": 1,\n  "dbPath": "%s",\n  "sidecarPath": %s,\n  "appVersion": "3.5.3"\n}' \
    "$VL_DATA_DIR/app.db" "$sidecar")
[[ -f "$APP_HOME/vl-mcp.json" ]] || fail "no vl-mcp.json in the default data folder"
[[ "$(cat "$APP_HOME/vl-mcp.json")" == "$expected" ]] ||
    fail "vl-mcp.json is not as expected: $(cat "$APP_HOME/vl-mcp.json")"
[[ "$(tail -c 1 "$APP_HOME/vl-mcp.json" | od -An -c | tr -d ' ')" == "}" ]] ||
    fail "vl-mcp.json ends with a line break"
[[ ! -e "$APP_HOME/vl-mcp.json.tmp" ]] || fail "the temporary discovery file was left behind"
[[ ! -e "$VL_DATA_DIR/vl-mcp.json" ]] || fail "vl-mcp.json was written beside the database"

wait_for 60 main_window_visible || fail "the main window is not visible"

# The file is replaced by a rename at every start, never rewritten in place:
# the next start leaves a new file (inode) with the same content.
inode_before=$(stat -c %i "$APP_HOME/vl-mcp.json")
stop_app
start_app second
wait_started second
[[ "$(stat -c %i "$APP_HOME/vl-mcp.json")" != "$inode_before" ]] ||
    fail "vl-mcp.json was rewritten in place"
[[ "$(cat "$APP_HOME/vl-mcp.json")" == "$expected" ]] || fail "vl-mcp.json changed"
logged second "[launch]" && fail "a launch without a file argument named one"
echo "ok: first launch"
