#!/bin/bash
# Reminders on the real program with a real notification service (dunst on
# the private session bus): two tasks whose reminders went by while the
# program was not running fire at its start. The notification service gets
# "待办提醒：{title}" with the body (seen on the bus by dbus-monitor); the
# urgent task opens its own window "紧急待办提醒" (found by xdotool), the
# normal one calls the main window back. Both are marked reminded.
#   reminders.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$WORK"
    exit $?
fi
BIN=$2 WORK=$3
for tool in dunst dbus-monitor xdotool; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
PIDS=()
cleanup() {
    stop_app
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR"
make_template_db "$VL_DATA_DIR/app.db"
sql "$VL_DATA_DIR/app.db" "
INSERT INTO tasks (title, description, priority, due_date, remind_before_minutes)
VALUES ('交周报', '写完发给组长', 1, strftime('%Y-%m-%d %H:%M', 'now', 'localtime', '-2 hours'), 15);
INSERT INTO tasks (title, priority, snooze_until)
VALUES ('吃药', 0, datetime('now', 'localtime', '-1 minutes'));"
URGENT_ID=$(sql "$VL_DATA_DIR/app.db" "SELECT id FROM tasks WHERE title = '吃药'")

# The notification service, and a monitor of what is sent to it.
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    >"$WORK/bus.log" 2>&1 &
PIDS+=($!)
start_dunst
# The monitor reports its own start on the bus (its name lost on becoming a monitor).
wait_for 30 test -s "$WORK/bus.log" || fail "dbus-monitor did not start"

start_app app
wait_started app

# Notify's arguments in order: application name, replaced id, icon, summary, body.
notified() {
    grep -A1 -F "string \"待办提醒：$1\"" "$WORK/bus.log" | tail -n 1 | grep -qF "string \"$2\""
}
wait_for 60 notified "交周报" "写完发给组长" || {
    cat "$WORK/bus.log" >&2
    fail "no notification \"待办提醒：交周报\" with its description"
}
wait_for 60 notified "吃药" "" || fail "no notification \"待办提醒：吃药\" with an empty body"

urgent_window() { [[ -n "$(xdotool search --onlyvisible --name '^紧急待办提醒$' 2>/dev/null)" ]]; }
wait_for 60 urgent_window || fail "the urgent reminder window did not open"
expect_logged app "[reminder] 紧急任务 $URGENT_ID 已打开全屏窗口"
expect_logged app "[winpos] 唤回主窗口（待办提醒）"
[[ "$(sql "$VL_DATA_DIR/app.db" "SELECT COUNT(*) FROM tasks WHERE reminded_at IS NOT NULL")" == 2 ]] ||
    fail "the fired reminders were not marked"
echo "ok: reminders"
