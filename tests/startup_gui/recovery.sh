#!/bin/bash
# A corrupt app.db: with two automatic backups the damaged file is archived
# and the newer backup restored; without backups the program starts on a new
# empty database. Both leave .db_recovery_notice.json and go on starting.
#   recovery.sh <velmora binary>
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

make_template_db "$WORK/template.db"
corrupt() { head -c 8192 /dev/urandom >"$1/app.db"; cp "$1/app.db" "$WORK/corrupt-copy"; }

# --- with backups
export VL_DATA_DIR="$WORK/with-backups"
mkdir -p "$VL_DATA_DIR"
older="$VL_DATA_DIR/app.db.bak-20240101-090000"
newer="$VL_DATA_DIR/app.db.bak-20240102-090000"
cp "$WORK/template.db" "$older"
cp "$WORK/template.db" "$newer"
sql "$older" "INSERT INTO app_config (key, value) VALUES ('vl_test_backup', 'older')"
sql "$newer" "INSERT INTO app_config (key, value) VALUES ('vl_test_backup', 'newer')"
corrupt "$VL_DATA_DIR"
start_app restore
wait_started restore
stop_app
expect_logged restore "（进入恢复流程）"
[[ "$(sql "$VL_DATA_DIR/app.db" "SELECT value FROM app_config WHERE key = 'vl_test_backup'")" == newer ]] ||
    fail "the newer backup was not restored"
archives=("$VL_DATA_DIR"/app.db.corrupt-*)
[[ ${#archives[@]} == 1 && -f "${archives[0]}" ]] || fail "no single archive of the damaged file"
cmp -s "${archives[0]}" "$WORK/corrupt-copy" || fail "the archive is not the damaged file"
notice="$VL_DATA_DIR/.db_recovery_notice.json"
[[ -f "$notice" ]] || fail "no recovery notice"
python3 - "$notice" "${archives[0]}" "$newer" <<'PY' || fail "the notice is not as expected: $(cat "$notice")"
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
n = json.loads(text)
assert list(n) == ["archivedPath", "restoredFrom", "error", "at"], list(n)
assert n["archivedPath"] == sys.argv[2] and n["restoredFrom"] == sys.argv[3], n
assert n["error"] and len(n["at"]) == 19, n
assert text.startswith('{\n  "archivedPath"'), text
PY

# --- without backups
export VL_DATA_DIR="$WORK/no-backups"
mkdir -p "$VL_DATA_DIR"
corrupt "$VL_DATA_DIR"
start_app empty
wait_started empty
stop_app
[[ "$(sql "$VL_DATA_DIR/app.db" 'PRAGMA user_version')" == 73 ]] || fail "no new database at version 73"
[[ "$(sql "$VL_DATA_DIR/app.db" 'SELECT COUNT(*) FROM notes')" == 0 ]] || fail "the new database is not empty"
archives=("$VL_DATA_DIR"/app.db.corrupt-*)
cmp -s "${archives[0]}" "$WORK/corrupt-copy" || fail "the damaged file was not archived"
python3 - "$VL_DATA_DIR/.db_recovery_notice.json" <<'PY' || fail "the notice of an empty start is not as expected"
import json, sys
n = json.load(open(sys.argv[1], encoding="utf-8"))
assert n["restoredFrom"] is None and n["archivedPath"].endswith(tuple("0123456789")), n
PY
expect_logged empty "无可用备份，改为留档损坏库并以空库启动"
echo "ok: recovery"
