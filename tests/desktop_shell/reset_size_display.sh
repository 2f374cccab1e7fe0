#!/bin/bash
# reset_window_size on the real program at 200 % (GDK_SCALE=2 on a 3840x2160
# Xvfb screen, openbox, a private session bus), driven through WebKitWebDriver
# with plain HTTP requests: a window the user made 2600x1700 at (50,40) comes
# back at the default size of the 1920x1080 logical monitor (1524x982.8
# logical, 3048x1966 physical), centred on the screen, and that size is the
# saved logical baseline. A screenshot goes to <artifacts>.
#   reset_size_display.sh <velmora binary> <artifacts folder>
set -u
source "$(dirname "$0")/../shell_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    GDK_SCALE=2 xvfb-run -a -s "-screen 0 3840x2160x24" dbus-run-session -- \
        bash "$(dirname "$0")/../desktop/with_window_manager.sh" bash "$0" --inside "$1" "$2" "$WORK"
    exit $?
fi
BIN=$2 ARTIFACTS=$3 WORK=$4
for tool in WebKitWebDriver xdotool curl python3 import; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
mkdir -p "$ARTIFACTS"
export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR"
CONFIG="$XDG_CONFIG_HOME/com.orvane.vl"
LOG="$WORK/webdriver.log"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$PORT" >"$LOG" 2>&1 &
DRIVER=$!
SID=
cleanup() {
    [[ -n "$SID" ]] && curl -sS -m 30 -X DELETE "http://127.0.0.1:$PORT/session/$SID" >/dev/null 2>&1
    kill "$DRIVER" 2>/dev/null
    wait "$DRIVER" 2>/dev/null
}
trap cleanup EXIT
on_failure() {
    echo "--- WebKitWebDriver and program output (last lines) ---" >&2
    tail -n 40 "$LOG" >&2
    fail "$@"
}
listening() { curl -sf -m 2 "http://127.0.0.1:$PORT/status" >/dev/null; }
wait_for 60 listening || on_failure "WebKitWebDriver did not start"

# request <method> <path> [json body] -> the "value" of the answer, as JSON.
request() {
    curl -sS -m 120 -X "$1" -H 'Content-Type: application/json' \
        "http://127.0.0.1:$PORT$2" ${3:+-d "$3"} |
        python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin).get("value")))'
}
# invoke <command> [json args] -> {"ok": answer} or {"err": text}.
invoke() {
    local body
    body=$(python3 -c '
import json, sys
script = """const done = arguments[arguments.length - 1];
window.__VL__.invoke(arguments[0], arguments[1]).then(
    (v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));"""
print(json.dumps({"script": script, "args": [sys.argv[1], json.loads(sys.argv[2])]}))' "$1" "${2:-{\}}")
    request POST "/session/$SID/execute/async" "$body"
}
# The program's view of a size or position command: "WxH" or "X,Y".
pair() {
    invoke "plugin:window|$1" | python3 -c '
import json, sys
v = json.load(sys.stdin)["ok"]
print("%dx%d" % (v["width"], v["height"]) if "width" in v else "%d,%d" % (v["x"], v["y"]))'
}

SID=$(python3 -c '
import json, sys
print(json.dumps({"capabilities": {"alwaysMatch": {"browserName": "velmora",
    "webkitgtk:browserOptions": {"binary": sys.argv[1], "args": ["--automation"]}}}}))' "$BIN" |
    curl -sS -m 120 -X POST -H 'Content-Type: application/json' -d @- "http://127.0.0.1:$PORT/session" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["value"]["sessionId"])') ||
    on_failure "no WebDriver session"
bridge() {
    [[ $(request POST "/session/$SID/execute/sync" \
        '{"script":"return location.href === \"vl://localhost/index.html\" && !!window.__VL__","args":[]}') == true ]]
}
wait_for 60 bridge || on_failure "the page with the bridge did not load"
started() { grep -qF '[startup] 启动完成' "$LOG"; }
wait_for 60 started || on_failure "the set-up step did not finish"
[[ $(invoke "plugin:window|scale_factor") =~ ^\{\"ok\":\ 2(\.0)?\}$ ]] ||
    on_failure "the window's scale factor is $(invoke "plugin:window|scale_factor"), not 2"

WIN=$(xdotool search --onlyvisible --pid "$(pgrep -P "$DRIVER" -f "$BIN" | head -n 1)" 2>/dev/null | head -n 1)
[[ -n "$WIN" ]] || on_failure "no visible window of the program"
# The user's own size and place, past the program's quiet time after start.
xdotool windowsize "$WIN" 2600 1700 windowmove "$WIN" 50 40
moved() { [[ $(pair inner_size) == 2600x1700 ]]; }
wait_for 20 moved || on_failure "the window did not take 2600x1700 (it is $(pair inner_size))"

[[ $(invoke reset_window_size) == '{"ok": null}' ]] ||
    on_failure "reset_window_size answered $(invoke reset_window_size)"
# At scale 2 GDK places windows in whole logical pixels: the centre may be
# off by one physical pixel.
near() { (($1 - $2 <= 1 && $2 - $1 <= 1)); }
centred() {
    [[ $(pair inner_size) == 3048x1966 ]] || return 1
    local outer pos
    outer=$(pair outer_size) pos=$(pair outer_position)
    near "${pos%,*}" $(((3840 - ${outer%x*}) / 2)) && near "${pos#*,}" $(((2160 - ${outer#*x}) / 2))
}
wait_for 20 centred ||
    on_failure "after the reset the window is $(pair inner_size) inside $(pair outer_size) at $(pair outer_position), not 3048x1966 centred"
eval "$(xdotool getwindowgeometry --shell "$WIN")"
[[ "$WIDTH" == 3048 && "$HEIGHT" == 1966 ]] || on_failure "the X server has the window at ${WIDTH}x$HEIGHT"
python3 - "$CONFIG/.window-logical-size.json" <<'EOF' || on_failure "the logical baseline is not the default size"
import json, sys
v = json.load(open(sys.argv[1]))
assert list(v) == ["width", "height"], v
assert abs(v["width"] - 1524) < 1e-6 and abs(v["height"] - 982.8) < 1e-6, v
EOF
import -window root -resize 50% "$ARTIFACTS/reset-window-size-scale-2.png" 2>/dev/null || true
echo "ok: reset at scale 2 gave 3048x1966 centred, baseline 1524x982.8"
