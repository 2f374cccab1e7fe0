#!/bin/bash
# A second launch while an instance runs: it exits with code 0 at once,
# opens no window and logs nothing, and the running instance emits
# open-md-file for each Markdown or text argument in order (here: notes.md,
# then NOTES.TXT; "-v" is no file) and calls its main window back, which
# was hidden because the program started minimised.
#   handover.sh <velmora binary>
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
export VL_DATA_DIR="$WORK/data-dir"

# A first run makes the database, where the start-minimised setting goes on.
start_app setup
wait_started setup
stop_app
sql "$VL_DATA_DIR/app.db" "INSERT OR REPLACE INTO app_config (key, value) VALUES ('start_minimized', '1')"

start_app first --start-minimized
wait_started first
expect_logged first "[autostart] 启动最小化已启用，主窗口已隐藏到托盘"
# The set-up step has taken its last decision on the window before it logs
# the start line.
main_window_visible && fail "the main window shows although started minimised"

timeout 20 "$BIN" notes.md -v NOTES.TXT >"$WORK/second.out" 2>"$WORK/second.err"
rc=$?
[[ $rc == 0 ]] || fail "the second launch ended with $rc, not 0"
[[ ! -s "$WORK/second.out" && ! -s "$WORK/second.err" ]] ||
    fail "the second launch wrote output: $(cat "$WORK/second.out" "$WORK/second.err")"

delivered() { [[ $(grep -c -F "[deliver] 收到 md:" "$WORK/first.out") -ge 2 ]]; }
wait_for 10 delivered || fail "the running instance did not receive both files"
got=$(grep -F "[deliver] 收到 md:" "$WORK/first.out" | sed 's/.*\[deliver\] 收到 md: //')
[[ "$got" == $'notes.md\nNOTES.TXT' ]] || fail "received, in this order: $got"
wait_for 10 main_window_visible || fail "the main window was not called back"
expect_logged first "[winpos] 唤回主窗口（投递 md）"
[[ ! -s "$APP_HOME/deliver-md.txt" ]] || fail "deliver-md.txt was not emptied"

# A second launch without a file is a bare wake-up: no event.
timeout 20 "$BIN" --start-minimized >/dev/null 2>&1 || fail "the wake-up launch failed"
woken() { [[ $(grep -c -F "[winpos] 唤回主窗口（投递 md）" "$WORK/first.out") -ge 2 ]]; }
wait_for 10 woken || fail "a bare wake-up did not call the window back"
[[ $(grep -c -F "[deliver] 收到 md:" "$WORK/first.out") == 2 ]] || fail "a bare wake-up emitted a file"
echo "ok: hand-over"
