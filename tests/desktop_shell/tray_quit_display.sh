#!/bin/bash
# "退出" in the tray menu of the real program under Xvfb with openbox and a
# private session bus, chosen the way a desktop's tray host does it: a
# dbusmenu Event "clicked" on the menu the program's StatusNotifierItem
# serves. The main window comes back, the start page answers
# "tray:request-exit" by ending the program, which ends with code 0 (no
# watchdog is involved), and window-memory.json keeps the place the user
# moved the window to. A screenshot goes to <artifacts>.
#   tray_quit_display.sh <velmora binary> <artifacts folder>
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
for tool in gdbus xdotool python3 import; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
mkdir -p "$ARTIFACTS"
export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR"
MEMORY="$XDG_CONFIG_HOME/com.orvane.vl/window-memory.json"
OUT="$WORK/stdout.log"

"$BIN" >"$OUT" 2>"$WORK/stderr.log" &
APP=$!
trap 'kill "$APP" 2>/dev/null' EXIT
started() { grep -q '\[startup\] 启动完成' "$OUT"; }
wait_for 60 started || { cat "$WORK/stderr.log" >&2; fail "the set-up step did not finish"; }
page_loaded() { grep -q 'window `main` loaded vl://localhost/index.html' "$OUT"; }
wait_for 60 page_loaded || fail "the page did not load"
window_id() { xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1; }
has_window() { [[ -n "$(window_id)" ]]; }
wait_for 60 has_window || fail "no visible window named Velmora"
WIN=$(window_id)

# ---- the user moves the window; the memory keeps the place ----
xdotool windowmove "$WIN" 300 200
remembered() {
    python3 - "$MEMORY" <<'EOF'
import json, sys
try:
    layouts = json.load(open(sys.argv[1]))["layouts"]
except (OSError, ValueError, KeyError):
    sys.exit(1)
p = layouts.get("1920x1080", {}).get("placement", {})
sys.exit(0 if (p.get("rel_x"), p.get("rel_y")) == (300, 200) else 1)
EOF
}
wait_for 20 remembered || fail "window-memory.json does not hold the moved place: $(cat "$MEMORY" 2>/dev/null)"

# ---- the tray's menu, as a tray host reaches it over the bus ----
bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"; }
item_name() {
    local name pid
    for name in $(bus ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
        pid=$(bus GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o '[0-9][0-9]*' | tail -n 1)
        [[ "$pid" == "$APP" ]] || continue
        gdbus introspect --session --dest "$name" --object-path "$ITEM" 2>/dev/null |
            grep -q 'interface org.kde.StatusNotifierItem' && { echo "$name"; return 0; }
    done
    return 1
}
ITEM=/org/ayatana/NotificationItem/main
has_item() { DEST=$(item_name); }
wait_for 30 has_item || fail "the program serves no StatusNotifierItem at $ITEM"
MENU=$(gdbus call --session --dest "$DEST" --object-path "$ITEM" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu |
    grep -o "'/[^']*'" | tr -d "'")
[[ -n "$MENU" ]] || fail "the item names no menu"
LAYOUT=$(gdbus call --session --dest "$DEST" --object-path "$MENU" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "@as []")
QUIT=$(python3 -c '
import re, sys
m = re.search(r"<\((\d+), \{[^}]*'"'"'label'"'"': <'"'"'退出'"'"'>", sys.argv[1])
print(m.group(1) if m else "")' "$LAYOUT")
[[ -n "$QUIT" ]] || fail "no entry 退出 in the tray menu: $LAYOUT"

xdotool windowminimize "$WIN"
gdbus call --session --dest "$DEST" --object-path "$MENU" \
    --method com.canonical.dbusmenu.Event -- "$QUIT" clicked '<"">' 0 >/dev/null ||
    fail "the menu refused the click on 退出"
called_back() { grep -qF '[winpos] 唤回主窗口（托盘菜单）' "$OUT"; }
wait_for 20 called_back || fail "退出 did not call the main window back"
import -window root "$ARTIFACTS/tray-quit.png" 2>/dev/null || true

end=$((SECONDS + 20))
while kill -0 "$APP" 2>/dev/null; do
    ((SECONDS < end)) || fail "the program is still running 20 s after 退出"
    sleep 0.1
done
wait "$APP"
CODE=$?
trap - EXIT
[[ "$CODE" == 0 ]] || fail "退出 ended the program with code $CODE"
! grep -q 'close-watchdog' "$OUT" || fail "the watchdog ended the program, not the page"
remembered || fail "window-memory.json lost the place at the end: $(cat "$MEMORY" 2>/dev/null)"
[[ ! -e "$MEMORY.tmp" ]] || fail "a half-written window-memory.json.tmp is left"
echo "ok: 退出 (menu entry $QUIT) ended the program with code 0; the window memory holds 300,200"
