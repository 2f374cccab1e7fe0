#!/bin/bash
# A database at schema version 80 (written by a newer program): no recovery,
# the report on standard error, the question to the user through zenity (a
# recording stand-in first on PATH) with both versions in its last line,
# exit status 1, and the file unchanged. Accepting opens the download page
# with xdg-open (another stand-in); declining opens nothing.
#   too_new.sh <velmora binary>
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
export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR"
cp "$WORK/template.db" "$VL_DATA_DIR/app.db"
# In write-ahead-log mode, as the program (a newer one too) leaves its files.
sql "$VL_DATA_DIR/app.db" "PRAGMA user_version = 80; PRAGMA journal_mode = WAL;" >/dev/null
sum_before=$(md5sum <"$VL_DATA_DIR/app.db")

FAKE="$WORK/fakebin"
mkdir -p "$FAKE"
cat >"$FAKE/zenity" <<'SH'
#!/bin/bash
printf '%s\0' "$@" >"$VL_FAKE_LOG/zenity.args"
exit "$VL_FAKE_ANSWER"
SH
cat >"$FAKE/xdg-open" <<'SH'
#!/bin/bash
printf '%s\n' "$@" >>"$VL_FAKE_LOG/xdg-open.args"
SH
chmod +x "$FAKE/zenity" "$FAKE/xdg-open"
export VL_FAKE_LOG="$WORK"

for answer in 1 0; do
    rm -f "$WORK/zenity.args" "$WORK/xdg-open.args"
    VL_FAKE_ANSWER=$answer PATH="$FAKE:$PATH" timeout 60 "$BIN" >"$WORK/run.out" 2>"$WORK/run.err"
    rc=$?
    [[ $rc == 1 ]] || fail "answer $answer: exit status $rc, not 1"
    grep -qF "===== Velmora 无法启动 =====" "$WORK/run.err" || fail "answer $answer: no banner"
    grep -qF "（进入恢复流程）" "$WORK/run.out" && fail "answer $answer: the recovery ran"
    grep -qF "$STARTED_LINE" "$WORK/run.out" && fail "answer $answer: the start went on"
    [[ "$(md5sum <"$VL_DATA_DIR/app.db")" == "$sum_before" ]] || fail "answer $answer: app.db changed"
    [[ ! -e "$XDG_DATA_HOME/com.orvane.vl/crash" ]] || fail "answer $answer: a crash was recorded"

    [[ -f "$WORK/zenity.args" ]] || fail "answer $answer: zenity was not asked"
    mapfile -d '' args <"$WORK/zenity.args"
    [[ "${args[0]} ${args[1]} ${args[2]} ${args[3]} ${args[4]}" == "--question --no-markup --title Velmora - 需要升级应用 --text" ]] ||
        fail "answer $answer: zenity arguments: ${args[*]:0:5}"
    [[ "${args[6]} ${args[7]} ${args[8]} ${args[9]}" == "--ok-label 打开官网下载 --cancel-label 关闭" ]] ||
        fail "answer $answer: zenity labels: ${args[*]:6}"
    [[ "${args[5]}" == *$'\n（数据格式版本 80，当前应用最高支持 73）' ]] ||
        fail "answer $answer: the message does not end with the versions: ${args[5]}"
    [[ "${args[5]}" == *"$VL_DATA_DIR/app.db"* ]] || fail "answer $answer: the message lacks the path"
done
# The last round accepted: the download page was opened once.
[[ "$(cat "$WORK/xdg-open.args" 2>/dev/null)" == https://* ]] || fail "accepting opened no page"
echo "ok: too new"
