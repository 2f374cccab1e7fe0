#!/bin/bash
# The global shortcuts of the real program under Xvfb with openbox, a private
# session bus and dunst as the notification service, pressed with xdotool
# (the program holds X key grabs): Ctrl+Alt+K calls the minimised main window
# back; Ctrl+Alt+Space opens the quick-add window and closes it again;
# Ctrl+Shift+N turns the clipboard's text (put there by xclip) into a note,
# read back from the database, with the notification "已保存到Velmora", read
# back from dunst's history; an image on the clipboard is a failed read
# ("无法读取剪贴板：…"), an empty clipboard (no owner) stays "剪贴板内容为空",
# and neither makes a note. Screenshots go to <artifacts>.
#   shortcuts_display.sh <velmora binary> <artifacts folder>
set -u
source "$(dirname "$0")/../startup_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        bash "$(dirname "$0")/../desktop/with_window_manager.sh" bash "$0" --inside "$1" "$2" "$WORK"
    exit $?
fi
BIN=$2 ARTIFACTS=$3 WORK=$4
for tool in dunst dunstctl xdotool xclip sqlite3 import convert; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
mkdir -p "$ARTIFACTS"
PIDS=()
cleanup() {
    stop_app
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT
export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR"
DB="$VL_DATA_DIR/app.db"

start_dunst

start_app app
wait_started app
for id in quickCapture quickAddWindow showWindow; do
    grep -qF "[shortcut] 已注册 global.$id = " "$WORK/app.out" || {
        grep -F '[shortcut]' "$WORK/app.out" >&2
        fail "global.$id was not registered"
    }
done
visible_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
has_visible() { [[ -n "$(visible_window "$1")" ]]; }
no_visible() { [[ -z "$(visible_window "$1")" ]]; }
# The id minimised below is the one a search found visible: two searches in
# a row can differ while the window is still being mapped.
main_visible() { MAIN=$(visible_window '^Velmora$'); [[ -n "$MAIN" ]]; }
wait_for 60 main_visible || fail "no visible main window"

# ---- Ctrl+Alt+K calls the minimised main window back ----
xdotool windowminimize "$MAIN"
wait_for 20 no_visible '^Velmora$' || fail "the main window did not go to the taskbar"
xdotool key ctrl+alt+k
wait_for 20 has_visible '^Velmora$' || fail "Ctrl+Alt+K did not bring the main window back"
expect_logged app "[winpos] 唤回主窗口（全局快捷键）"

# ---- Ctrl+Alt+Space toggles the quick-add window ----
xdotool key ctrl+alt+space
wait_for 30 has_visible '^快速记一笔$' || fail "Ctrl+Alt+Space did not open the quick-add window"
expect_logged app "[quick-add] 创建快速记一笔悬浮窗"
xdotool key ctrl+alt+space
wait_for 20 no_visible '^快速记一笔$' || fail "a second Ctrl+Alt+Space left the quick-add window open"
xdotool key ctrl+alt+space
wait_for 20 has_visible '^快速记一笔$' || fail "a third Ctrl+Alt+Space did not show the quick-add window again"
import -window root "$ARTIFACTS/shortcut-quick-add.png" 2>/dev/null || true
[[ $(grep -cF "[quick-add] 创建快速记一笔悬浮窗" "$WORK/app.out") == 1 ]] ||
    fail "the quick-add window was created more than once"

# ---- Ctrl+Shift+N captures the clipboard as a note ----
printf '  买牛奶。记得要全脂的\n第二行\n' | xclip -selection clipboard
# xclip serves the selection from the background once it owns it.
owned() { [[ "$(xclip -selection clipboard -o 2>/dev/null)" == *第二行* ]]; }
wait_for 20 owned || fail "xclip did not take the clipboard"
xdotool key ctrl+shift+n
captured() { grep -qF "[quick_capture] 已创建笔记 #" "$WORK/app.out"; }
wait_for 30 captured || {
    grep -F '[quick_capture]' "$WORK/app.out" "$WORK/app.err" >&2
    fail "Ctrl+Shift+N made no note"
}
TITLE=$(sql "$DB" "SELECT title FROM notes ORDER BY id DESC LIMIT 1")
[[ "$TITLE" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}\ 买牛奶$ ]] ||
    fail "the note's title is \"$TITLE\", not the time and the first line's head"
CONTENT=$(sql "$DB" "SELECT content FROM notes ORDER BY id DESC LIMIT 1")
[[ "$CONTENT" == *记得要全脂的* && "$CONTENT" == *第二行* ]] ||
    fail "the note does not hold the clipboard's text: $CONTENT"

# The notification is on screen until closed; closed, it is in the history.
shown() { dunstctl count displayed 2>/dev/null | grep -qv '^0$'; }
wait_for 20 shown || fail "dunst shows no notification"
import -window root "$ARTIFACTS/quick-capture-notification.png" 2>/dev/null || true
dunstctl close-all
in_history() {
    dunstctl history | python3 -c '
import json, sys
want_summary, want_body = sys.argv[1], sys.argv[2]
for n in json.load(sys.stdin)["data"][0]:
    if n["summary"]["data"] == want_summary and n["body"]["data"] == want_body:
        sys.exit(0)
sys.exit(1)' "$1" "$2"
}
expect_notified() {
    wait_for 20 in_history "$1" "$2" || {
        dunstctl history >&2
        fail "no notification \"$1\" with the body \"$2\" in dunst's history"
    }
}
expect_notified "已保存到Velmora" "$TITLE"
NOTES=$(sql "$DB" "SELECT count(*) FROM notes")

# Captures once more and waits for the log line `$1` of its outcome.
capture_expecting() {
    local before
    before=$(grep -cF "$1" "$WORK/app.out")
    xdotool key ctrl+shift+n
    more() { (($(grep -cF "$1" "$WORK/app.out") > before)); }
    wait_for 30 more "$1" || {
        grep -F '[quick_capture]' "$WORK/app.out" >&2
        fail "Ctrl+Shift+N did not log \"$1\""
    }
}

# ---- an image on the clipboard cannot be read as text ----
convert -size 8x8 xc:red "$WORK/red.png"
xclip -selection clipboard -quiet -t image/png -i "$WORK/red.png" >/dev/null 2>&1 &
IMAGE_OWNER=$!
PIDS+=("$IMAGE_OWNER")
holds_image() { xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx image/png; }
wait_for 20 holds_image || fail "xclip did not put the image on the clipboard"
capture_expecting "[quick_capture] 读取剪贴板失败: 剪贴板里是图片，不是文本"
expect_notified "剪贴板捕获失败" "无法读取剪贴板：剪贴板里是图片，不是文本"

# ---- nothing holds the clipboard: it is empty, not unreadable ----
kill "$IMAGE_OWNER"
wait "$IMAGE_OWNER" 2>/dev/null
no_owner() { ! xclip -selection clipboard -o -t TARGETS >/dev/null 2>&1; }
wait_for 20 no_owner || fail "the clipboard still has an owner"
capture_expecting "[quick_capture] 创建笔记失败: 参数无效: 剪贴板内容为空"
expect_notified "剪贴板捕获失败" "参数无效: 剪贴板内容为空"
! grep -qF "[quick_capture] 读取剪贴板失败: 剪贴板的所有者没有应答" "$WORK/app.out" ||
    fail "an empty clipboard was reported as an owner that does not answer"
[[ $(sql "$DB" "SELECT count(*) FROM notes") == "$NOTES" ]] ||
    fail "a clipboard without text made a note"
echo "ok: Ctrl+Alt+K shows, Ctrl+Alt+Space toggles, Ctrl+Shift+N made \"$TITLE\" and notified;" \
    "an image and an empty clipboard were told apart"
