#!/bin/bash
# A move of the data directory to another file system (a folder under /dev/shm)
# at the next start, behind the splash window: killed as the migration marker
# is replaced, or in the middle of the copy, the next start resumes and
# finishes it and then runs on the moved data; a move whose source is gone
# rolls the pointer back and goes on.
#   migration.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    SHM=$(mktemp -d /dev/shm/vl-migration.XXXXXX) || { echo "no /dev/shm: skipped"; exit 0; }
    trap 'rm -rf "$WORK" "$SHM"' EXIT
    rerun_in_x_session "$1" "$WORK" "$SHM"
    exit $?
fi
BIN=$2 WORK=$3 SHM=$4
APP_HOME="$XDG_DATA_HOME/com.orvane.vl"
TARGET="$SHM/moved data"
trap stop_app EXIT

# A first start makes the database in the default folder; then a committed
# row, and enough image bytes that the copy takes a moment.
start_app first
wait_started first
stop_app
sql "$APP_HOME/app.db" "INSERT INTO app_config (key, value) VALUES ('vl_test_moved', 'yes')"
mkdir -p "$APP_HOME/vl_assets/images"
head -c 300000 /dev/urandom >"$APP_HOME/vl_assets/images/small.png"

# What set_pending_data_dir_with_migration leaves for the next start.
write_request() {
    local from=$1 to=$2
    printf '%s' "$to" >"$APP_HOME/data_dir.txt"
    cat >"$APP_HOME/migration.json" <<JSON
{"from": "$from", "to": "$to", "status": "pending",
 "started_at": "2024-01-01 10:00:00", "updated_at": "2024-01-01 10:00:00",
 "completed_items": [], "last_error": null}
JSON
}

# --- killed as the marker is replaced: when the run begins (1), after the
# database (2) and after the images (3). strace kills the program at the
# entry of that rename; the next start resumes and runs on the whole data,
# without taking the run's own copy of the database for older data.
mkdir -p "$WORK/pristine"
cp -a "$APP_HOME/app.db" "$APP_HOME/vl_assets" "$WORK/pristine/"
for kill_at in 1 2 3; do
    target="$SHM/killed-$kill_at"
    rm -rf "$APP_HOME/vl_assets" "$APP_HOME"/app.db*
    cp -a "$WORK/pristine/." "$APP_HOME/"
    write_request "$APP_HOME" "$target"
    timeout 30 strace -f -qq -o /dev/null -P "$APP_HOME/migration.json.tmp" \
        -e trace=rename -e inject=rename:signal=KILL:when=$kill_at \
        "$BIN" >"$WORK/killed-$kill_at.out" 2>"$WORK/killed-$kill_at.err"
    rc=$?
    ((rc == 137)) || fail "replacement $kill_at: the program was not killed (exit $rc):
$(grep -F '[migration]' "$WORK/killed-$kill_at.out")"
    start_app "after-kill-$kill_at"
    wait_started "after-kill-$kill_at"
    stop_app
    expect_logged "after-kill-$kill_at" "[data_dir] 当前数据根: $target (source=Pointer)"
    [[ ! -e "$APP_HOME/migration.json" ]] || fail "replacement $kill_at: the marker is still there"
    [[ "$(sql "$target/app.db" "SELECT value FROM app_config WHERE key = 'vl_test_moved'")" == yes ]] ||
        fail "replacement $kill_at: the database did not move"
    cmp -s "$WORK/pristine/vl_assets/images/small.png" "$target/vl_assets/images/small.png" ||
        fail "replacement $kill_at: the image did not move"
    leftover=$(find "$target" -name '*.before-migrate-*' -o -name '*.vl-migrating')
    [[ -z "$leftover" ]] || fail "replacement $kill_at: left in the new folder: $leftover"
done
rm -rf "$APP_HOME/vl_assets" "$APP_HOME"/app.db*
cp -a "$WORK/pristine/." "$APP_HOME/"
rm -f "$APP_HOME/_MIGRATED_README.txt"

for i in 1 2 3 4; do
    head -c $((96 * 1024 * 1024)) /dev/urandom >"$APP_HOME/vl_assets/images/big$i.bin"
done
(cd "$APP_HOME" && sha256sum vl_assets/images/*.bin) >"$WORK/sums"

write_request "$APP_HOME" "$TARGET"

# --- killed while a file is being copied
start_app interrupted
copying() { compgen -G "$TARGET/vl_assets/images/*.vl-migrating" >/dev/null; }
wait_for 60 copying || fail "no file was being copied"
kill -9 "$APP_PID"
wait "$APP_PID" 2>/dev/null
APP_PID=
grep -q '"status": "in_progress"' "$APP_HOME/migration.json" || fail "the marker is not in progress"
grep -q '"app.db"' "$APP_HOME/migration.json" || fail "the database is not recorded as moved"

# --- the next start resumes behind the splash window
start_app resumed
splash_shown() { xdotool search --name '^正在迁移数据…$' >/dev/null 2>&1; }
wait_for 60 splash_shown || fail "no splash window"
wait_started resumed
stop_app
expect_logged resumed "[migration] 检测到 marker: $APP_HOME → $TARGET (status=InProgress)"
expect_logged resumed "[migration] 迁移完成"
expect_logged resumed "[data_dir] 当前数据根: $TARGET (source=Pointer)"
[[ ! -e "$APP_HOME/migration.json" ]] || fail "the marker is still there"
[[ "$(sql "$TARGET/app.db" "SELECT value FROM app_config WHERE key = 'vl_test_moved'")" == yes ]] ||
    fail "the committed row did not move"
(cd "$TARGET" && sha256sum -c --quiet "$WORK/sums") || fail "the images differ after the move"
[[ -z "$(find "$TARGET" -name '*.vl-migrating')" ]] || fail "a temporary copy was left behind"
grep -qF "$TARGET" "$APP_HOME/_MIGRATED_README.txt" || fail "no note in the old folder"
[[ -f "$APP_HOME/vl_assets/images/big1.bin" ]] || fail "the old folder lost its files"

# --- a move from a folder that is gone: the pointer goes back
write_request "$WORK/gone" "$SHM/second"
start_app failed
wait_started failed
stop_app
expect_logged failed "[migration] 迁移失败，降级继续启动: 源数据目录不存在：$WORK/gone"
grep -q '"status": "crashed"' "$APP_HOME/migration.json" || fail "the failed run is not recorded"
[[ "$(cat "$APP_HOME/data_dir.txt")" == "$WORK/gone" ]] || fail "the pointer was not rolled back"
echo "ok: migration behind the splash window"
