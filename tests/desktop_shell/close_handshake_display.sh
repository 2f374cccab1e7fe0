#!/bin/bash
# The real program under Xvfb with openbox and a private session bus: the
# main window comes back where window-memory.json has it; a window manager's
# close request (wmctrl -c) is held back and announced to the page, which
# answers and ends the program with code 0 and no watchdog line; a page that
# cannot answer (its web process stopped) is ended by the watchdog with code
# 0 about 5 s after the request. Screenshots go to <artifacts>.
#   close_handshake_display.sh <velmora binary> <artifacts folder>
set -u
source "$(dirname "$0")/../shell_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        bash "$(dirname "$0")/../desktop/with_window_manager.sh" bash "$0" --inside "$1" "$2" "$WORK"
    exit $?
fi
BIN=$2 ARTIFACTS=$3 WORK=$4
CONFIG="$XDG_CONFIG_HOME/com.orvane.vl"
mkdir -p "$CONFIG" "$ARTIFACTS"

# The remembered place of the combination "1920x1080" (the one Xvfb screen).
printf '%s' '{"layouts":{"1920x1080":{"placement":{"monitor":{"name":null,"x":0,"y":0,"w":1920,"h":1080},"rel_x":120,"rel_y":70,"w":1300,"h":800,"maximized":false},"used":1}},"clock":1}' \
    >"$CONFIG/window-memory.json"

start_app() {
    : >"$WORK/stdout.log"
    "$BIN" >"$WORK/stdout.log" 2>"$WORK/stderr.log" &
    APP=$!
    started() { grep -q '\[startup\] 启动完成' "$WORK/stdout.log"; }
    wait_for 60 started || { cat "$WORK/stderr.log" >&2; fail "the set-up step did not finish"; }
    page_loaded() { grep -q 'window `main` loaded vl://localhost/index.html' "$WORK/stdout.log"; }
    wait_for 60 page_loaded || fail "the page did not load"
    window_id() { xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1; }
    has_window() { [[ -n "$(window_id)" ]]; }
    wait_for 60 has_window || fail "no visible window named Velmora"
    WIN=$(window_id)
}

# Waits for the program to end and sets CODE.
wait_exit() {
    local end=$((SECONDS + $1))
    while kill -0 "$APP" 2>/dev/null; do
        ((SECONDS < end)) || fail "the program is still running after $1 s"
        sleep 0.1
    done
    wait "$APP"
    CODE=$?
}

# ---- restore and the answered close ----
start_app
grep -qF '@(0,0) 1920x1080 (120,70) 1300x800' "$WORK/stdout.log" ||
    fail "the start did not put the window back: $(grep winpos "$WORK/stdout.log")"
in_place() {
    eval "$(xdotool getwindowgeometry --shell "$WIN")"
    [[ "$X" == 120 && "$Y" == 70 && "$WIDTH" == 1300 && "$HEIGHT" == 800 ]]
}
wait_for 20 in_place || fail "the window stands at $X,$Y ${WIDTH}x${HEIGHT}, not 120,70 1300x800"
import -window root "$ARTIFACTS/restored-window.png" 2>/dev/null || true

wmctrl -c Velmora
wait_exit 10
[[ "$CODE" == 0 ]] || fail "the answered close ended with code $CODE"
! grep -q 'close-watchdog' "$WORK/stdout.log" || fail "the watchdog fired although the page answered"

# ---- a page that cannot answer ----
start_app
WEB=$(pgrep -P "$APP" -f WebKitWebProcess | head -n 1)
[[ -n "$WEB" ]] || fail "no web process of the program"
kill -STOP "$WEB"
asked=$SECONDS
wmctrl -c Velmora
sleep 1
kill -0 "$APP" 2>/dev/null || fail "the close was not held back"
import -window root "$ARTIFACTS/close-held.png" 2>/dev/null || true
wait_exit 20
kill -CONT "$WEB" 2>/dev/null
[[ "$CODE" == 0 ]] || fail "the watchdog ended the program with code $CODE"
((SECONDS - asked >= 5)) || fail "the program ended before the watchdog's 5 s"
[[ $(grep -c '\[close-watchdog\] 关闭请求发出后 5s 内未收到前端 ack' "$WORK/stdout.log") == 1 ]] ||
    fail "the watchdog line is not in the log once"
echo "ok: restored at 120,70 1300x800; answered close ended 0; watchdog ended 0"
